// SPDX-License-Identifier: MIT
// The kernel benchmarks' main: the usual console table, then each kernel's
// speed-up over the literal form measured in this same run, beside the
// speed-up it is meant to reach.
//
// A benchmark's name is FAMILY/KERNEL/ARGS..., with kernel -1 for the
// literal form; the ratio is literal / kernel CPU time at the same ARGS.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "neuquant32/bench_support.h"

namespace {

struct Target {
  const char* family;
  const char* args;  // the arguments after the kernel
  double speedup;
};
// At the program's defaults (256 colours, -s 3), for each vector path:
// training at least 12 x its literal form, the colour search at least 7 x.
const Target kTargets[] = {{"BM_Learn", "256/3", 12.0}, {"BM_SearchNearest", "256", 7.0}};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as Google Benchmark's own reporter does.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.benchmark_name();
      size_t family_end = name.find('/');
      size_t kernel_end = name.find('/', family_end + 1);
      if (family_end == std::string::npos || kernel_end == std::string::npos) continue;
      std::string family = name.substr(0, family_end);
      int kernel = std::stoi(name.substr(family_end + 1, kernel_end - family_end - 1));
      std::string args = name.substr(kernel_end + 1);
      if (median) args = args.substr(0, args.rfind('_'));
      // CPU time: on a shared machine it leaves out the time spent waiting.
      double seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      times_[{family, args}][kernel] = seconds;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\nSpeed-up over the literal form (literal / kernel CPU time, this run):\n");
    for (const auto& [key, by_kernel] : times_) {
      auto literal = by_kernel.find(kLiteral);
      if (literal == by_kernel.end()) continue;
      std::string line = key.first + "/" + key.second + ":";
      for (const auto& [kernel, seconds] : by_kernel) {
        if (kernel == kLiteral) continue;
        double ratio = literal->second / seconds;
        char cell[64];
        snprintf(cell, sizeof cell, "  %s %.2fx", kernel_name(kernel).c_str(), ratio);
        line += cell;
      }
      for (const Target& target : kTargets) {
        if (key.first != target.family || key.second != target.args) continue;
        char cell[96];
        snprintf(cell, sizeof cell, "  (target %.0fx:", target.speedup);
        line += cell;
        for (const auto& [kernel, seconds] : by_kernel) {
          if (kernel == kLiteral || kernel == nq::NEUQUANT_KERNEL_PORTABLE) continue;
          bool met = literal->second / seconds >= target.speedup;
          line += ' ';
          line += kernel_name(kernel);
          line += met ? " met" : " missed";
        }
        line += ")";
      }
      printf("%s\n", line.c_str());
    }
    printf("\nCPU: %s; kernel paths it runs: %s; the programs take %s.\n",
           cpu_model().c_str(), supported_kernel_names().c_str(),
           kernel_name(nq::neuquant_default_kernel()).c_str());
  }

 private:
  // (family, arguments after the kernel) -> kernel -> seconds per iteration
  std::map<std::pair<std::string, std::string>, std::map<int, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
