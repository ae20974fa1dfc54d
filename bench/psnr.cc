// SPDX-License-Identifier: MIT
// Quality of a quantized image against its original: PSNR in dB over the
// red, green, blue and alpha samples of both, decoded to 8-bit RGBA.
// Prints "inf" for identical images.
//
//   psnr ORIGINAL QUANTIZED
#include <cmath>
#include <cstdio>

#include "bench_png.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: psnr ORIGINAL QUANTIZED\n");
    return 2;
  }
  BenchImage a, b;
  if (!bench_read_rgba(argv[1], &a) || !bench_read_rgba(argv[2], &b)) return 1;
  if (a.width != b.width || a.height != b.height) {
    fprintf(stderr, "the images differ in size\n");
    return 1;
  }
  size_t samples = size_t{a.width} * a.height * 4;
  double squares = 0;
  for (size_t i = 0; i < samples; ++i) {
    double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    squares += d * d;
  }
  if (squares == 0) {
    printf("inf\n");
  } else {
    printf("%.3f\n", 10 * std::log10(255.0 * 255.0 * samples / squares));
  }
  bench_free(&a);
  bench_free(&b);
  return 0;
}
