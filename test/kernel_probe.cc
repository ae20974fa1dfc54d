// SPDX-License-Identifier: MIT
// Prints the number of the network kernel that this process picks, so the
// tests can show which path a setting of the environment selects in the
// programs, whose networks make this choice. With --paths, a record for people
// instead: the kernel paths that run here, those that cannot, and the one
// the programs take.
#include <cstdio>
#include <cstring>
#include <string>

#include "neuquant32/neuquant32.h"

namespace {

void print_paths() {
  const unsigned supported = nq::neuquant_supported_kernels();
  const int paths[] = {nq::NEUQUANT_KERNEL_PORTABLE, nq::NEUQUANT_KERNEL_AVX2,
                       nq::NEUQUANT_KERNEL_AVX512};
  std::string run, skipped;
  for (int id : paths) {
    std::string& list = (supported & (1u << id)) ? run : skipped;
    if (!list.empty()) list += ' ';
    list += nq::neuquant_kernel_name(id);
  }
  printf("kernel paths run and tested here: %s\n", run.c_str());
  printf("kernel paths this machine cannot run (their tests skip): %s\n",
         skipped.empty() ? "none" : skipped.c_str());
  nq::Network net{};
  printf("the programs take: %s\n", nq::neuquant_kernel_name(nq::neuquant_selected_kernel(&net)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--paths") == 0) {
    print_paths();
    return 0;
  }
  nq::Network net{};
  printf("%d\n", nq::neuquant_selected_kernel(&net));
  return 0;
}
