// SPDX-License-Identifier: MIT
// Every kernel path of the network writes the same bytes and messages, in
// both programs. The kernel follows glibc's view of the CPU, so masking
// features with GLIBC_TUNABLES forces the slower paths on a machine that
// has the faster ones; a probe linked with the same library shows which
// path a setting selects.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "neuquant32/neuquant32.h"
#include "png_fixture.h"
#include "test_env.h"

namespace {

using testenv::Result;
using testenv::RunOptions;

struct Path {
  int kernel;
  const char* name;
  const char* tunables;  // the GLIBC_TUNABLES setting that selects it
};
const Path kPaths[] = {
    {nq::NEUQUANT_KERNEL_AVX512, "avx512", nullptr},
    {nq::NEUQUANT_KERNEL_AVX2, "avx2", "glibc.cpu.hwcaps=-AVX512F"},
    {nq::NEUQUANT_KERNEL_PORTABLE, "portable", "glibc.cpu.hwcaps=-AVX2,-AVX512F"},
};

RunOptions environment_for(const Path& path) {
  RunOptions options;
  if (path.tunables == nullptr) {
    options.unset = {"GLIBC_TUNABLES"};
  } else {
    options.env = {std::string("GLIBC_TUNABLES=") + path.tunables};
  }
  return options;
}

int probe(const RunOptions& options) {
  Result r = testenv::run(KERNEL_PROBE_BIN, {KERNEL_PROBE_BIN}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0 ? std::stoi(r.out) : -1;
}

// The kernels this build has and this CPU runs, from the compiler's own
// check, which no GLIBC_TUNABLES setting changes.
unsigned cpu_kernels() {
  unsigned kernels = 1u << nq::NEUQUANT_KERNEL_PORTABLE;
#ifdef TONAQ_AVX2_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    kernels |= 1u << nq::NEUQUANT_KERNEL_AVX2;
#ifdef TONAQ_AVX512_KERNELS
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
      kernels |= 1u << nq::NEUQUANT_KERNEL_AVX512;
#endif
  }
#endif
  return kernels;
}

// The probe picks the path each setting asks for, where the CPU has it:
// the tests below would otherwise compare one path with itself. Under a
// forced run of the whole suite (see CMakeLists.txt), TONAQ_EXPECT_KERNEL
// names the path that the inherited setting must select.
TEST(KernelPaths, EachSettingSelectsItsPath) {
  unsigned available = cpu_kernels();
  for (const Path& path : kPaths) {
    if ((available & (1u << path.kernel)) == 0) continue;
    EXPECT_EQ(probe(environment_for(path)), path.kernel) << path.name;
  }
  if (const char* expected = getenv("TONAQ_EXPECT_KERNEL")) {
    for (const Path& path : kPaths)
      if (path.name == std::string(expected)) {
        if ((available & (1u << path.kernel)) == 0)
          GTEST_SKIP() << "this CPU has no " << expected << " path";
        EXPECT_EQ(probe({}), path.kernel) << "inherited setting, " << expected;
      }
  }
}

// Each path, in tonaq and in tonaq-mt, against tonaq on the fastest path:
// the same exit status, messages and output bytes for generated images at
// several palette sizes and sample factors, and for the PNG suite.
TEST(KernelPaths, EveryPathWritesTheSameBytesInBothPrograms) {
  unsigned available = cpu_kernels();
  std::string root = testenv::make_temp_dir();
  std::vector<std::string> inputs;
  const uint32_t shapes[][2] = {{300, 200}, {131, 97}, {2000, 2}};
  for (uint32_t i = 0; i < 3; ++i) {
    std::string name = root + "/g" + std::to_string(i) + ".png";
    fixture::write_file(name, fixture::encode(
                                  fixture::gradient_image({shapes[i][0], shapes[i][1]}, i + 1)));
    inputs.push_back(name);
  }
  std::string suite = testenv::shared_path("testdata/pngsuite");
  if (!suite.empty())
    for (const std::string& name : testenv::list_dir(suite, ".png"))
      inputs.push_back(suite + "/" + name);

  const std::vector<std::vector<std::string>> settings = {
      {}, {"-n", "16", "-s", "1"}, {"-n", "100", "-s", "3"}, {"-n", "256", "-s", "1"}};
  int run = 0;
  for (const auto& options : settings) {
    SCOPED_TRACE(options.empty() ? "defaults" : options[1] + " " + options[3]);
    auto convert = [&](const std::string& program, const Path& path,
                       std::string* dir) {
      *dir = root + "/out" + std::to_string(run++);
      testenv::run("/bin/mkdir", {*dir});
      std::vector<std::string> args = options;
      args.insert(args.end(), {"-v", "-d", *dir});
      args.insert(args.end(), inputs.begin(), inputs.end());
      return testenv::run(program, args, environment_for(path));
    };
    std::string want_dir;
    Result want = convert(testenv::tonaq_bin(), kPaths[0], &want_dir);
    std::vector<std::string> names = testenv::list_dir(want_dir);
    ASSERT_GE(names.size(), 3u) << want.err;
    for (const Path& path : kPaths) {
      if ((available & (1u << path.kernel)) == 0) continue;
      for (const std::string& program : {testenv::tonaq_bin(), testenv::tonaq_mt_bin()}) {
        SCOPED_TRACE(std::string(path.name) + " " + program);
        std::string dir;
        Result got = convert(program, path, &dir);
        EXPECT_EQ(got.exit_code, want.exit_code);
        EXPECT_EQ(got.err, want.err);
        ASSERT_EQ(testenv::list_dir(dir), names);
        for (const std::string& name : names)
          EXPECT_TRUE(testenv::read_text(dir + "/" + name) ==
                      testenv::read_text(want_dir + "/" + name))
              << name << " differs";
      }
    }
  }
}

}  // namespace
