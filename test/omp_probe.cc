// SPDX-License-Identifier: MIT
// A program that always starts an OpenMP team: the positive control for the
// trap that the threaded-build tests preload.
#include <cstdio>

int main() {
  static int values[4096];
#pragma omp parallel for schedule(static)
  for (int i = 0; i < 4096; ++i) values[i] = i * 2;
  std::printf("%d\n", values[4095]);
  return 0;
}
