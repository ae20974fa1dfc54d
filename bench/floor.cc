// SPDX-License-Identifier: MIT
// The floor of a conversion: what any quantizer that reads with libpng and
// writes tonaq's output must spend. Decodes INPUT into RGBA, then writes the
// indices, palette and transparency of QUANTIZED (a palette PNG made from
// INPUT) to OUTPUT at zlib level 9 with libpng's default filters. The
// indices are loaded first and not timed; the read and write are, and the
// wall and CPU seconds are printed as "floor_wall_s floor_cpu_s", then
// those that loading the indices took from the start of main, so that a
// caller who times the whole process can take them off: what is left is
// the floor as a process, start and exit included, as tonaq is timed.
//
//   floor INPUT QUANTIZED OUTPUT
#include <sys/resource.h>
#include <time.h>

#include <cstdio>

#include "bench_png.h"

namespace {

double wall_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor INPUT QUANTIZED OUTPUT\n");
    return 2;
  }
  const double start_wall = wall_seconds(), start_cpu = cpu_seconds();
  BenchImage indices;
  if (!bench_read_indices(argv[2], &indices)) return 1;
  double wall = wall_seconds(), cpu = cpu_seconds();
  const double prep_wall = wall - start_wall, prep_cpu = cpu - start_cpu;
  BenchImage rgba;
  if (!bench_read_rgba(argv[1], &rgba)) return 1;
  indices.interlaced = rgba.interlaced;
  indices.gamma = rgba.gamma;
  if (!bench_write_indices(argv[3], indices)) return 1;
  printf("%.6f %.6f %.6f %.6f\n", wall_seconds() - wall, cpu_seconds() - cpu, prep_wall,
         prep_cpu);
  bench_free(&rgba);
  bench_free(&indices);
  return 0;
}
