// SPDX-License-Identifier: MIT
// Small libpng helpers for the benchmark tools: decode any PNG to 8-bit
// RGBA with tonaq's own reader, read a palette PNG's indices, and write a
// palette PNG with the settings tonaq's writer uses.
#ifndef TONAQ_BENCH_BENCH_PNG_H_
#define TONAQ_BENCH_BENCH_PNG_H_

#include <png.h>

#include <cstddef>
#include <cstdint>

struct BenchImage {
  uint32_t width = 0, height = 0;
  int interlaced = 0;
  int channels = 0;             // 4 for RGBA, 1 for palette indices
  unsigned char* pixels = nullptr;  // width * height * channels bytes, malloc'd
  png_color palette[256];
  unsigned char trans[256];
  int num_palette = 0, num_trans = 0;
  double gamma = 0;
};

// Both return false after printing a message; pixels is then null.
bool bench_read_rgba(const char* path, BenchImage* image);
bool bench_read_indices(const char* path, BenchImage* image);
// Level 9, libpng's default filters, PLTE, tRNS and gAMA as in `image`.
bool bench_write_indices(const char* path, const BenchImage& image);
// RGBA at a fast level, for generated inputs.
bool bench_write_rgba(const char* path, const BenchImage& image);
// The RGB of an RGBA `image` at libpng's default level, as a photograph.
bool bench_write_rgb(const char* path, const BenchImage& image);
void bench_free(BenchImage* image);

#endif  // TONAQ_BENCH_BENCH_PNG_H_
