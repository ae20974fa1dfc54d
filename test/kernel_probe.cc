// SPDX-License-Identifier: MIT
// Prints the number of the network kernel that this process picks, so the
// tests can show which path a setting of the environment selects in the
// programs, which share this choice.
#include <cstdio>

#include "neuquant32/neuquant32.h"

int main() {
  printf("%d\n", nq::neuquant_selected_kernel());
  return 0;
}
