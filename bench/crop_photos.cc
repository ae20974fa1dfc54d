// SPDX-License-Identifier: MIT
// Distinct photographs for the batch benchmark: COUNT crops of the source
// photographs (each of at least 326,087 pixels), each of 0.3 to 0.5
// megapixels (millions of pixels), at its
// own size, shape and offset and flipped one of four ways, written as RGB
// PNGs DIR/photo-NNN.png. Crop k comes from source k mod S, so the sources
// take turns; the same arguments always give the same files.
//
//   crop_photos DIR COUNT SOURCE.png...
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_png.h"

namespace {

struct Crop {
  uint32_t x, y, width, height;
  bool mirror, upside_down;
};

// Crop k, the source's crop number n, of a source of `width` x `height`:
// 300,000 to 500,000 pixels, but never more than 92% of the source, so
// that the offset, which moves with k, always moves something; in one of
// four shapes and flipped one of four ways by n.
Crop crop_for(int k, int n, uint32_t width, uint32_t height) {
  const double aspects[] = {4.0 / 3, 3.0 / 2, 1.0, 2.0 / 3};
  const double most = std::fmin(500000, 0.92 * width * height);
  const double pixels =
      300000 + (k * 7919u) % static_cast<uint32_t>(most - 300000 + 1);
  Crop c;
  c.width = static_cast<uint32_t>(std::lround(std::sqrt(pixels * aspects[n % 4])));
  if (c.width > width) c.width = width;
  c.height = static_cast<uint32_t>(std::ceil(pixels / c.width));
  if (c.height > height) {
    c.height = height;
    c.width = static_cast<uint32_t>(std::fmin(width, std::ceil(pixels / height)));
  }
  c.x = static_cast<uint32_t>((k * 104729u) % (width - c.width + 1));
  c.y = static_cast<uint32_t>((k * 15485863u) % (height - c.height + 1));
  c.mirror = n % 2 == 1;
  c.upside_down = (n / 2) % 2 == 1;
  return c;
}

void copy_crop(const BenchImage& source, const Crop& c, BenchImage* out) {
  for (uint32_t y = 0; y < c.height; ++y) {
    uint32_t sy = c.y + (c.upside_down ? c.height - 1 - y : y);
    for (uint32_t x = 0; x < c.width; ++x) {
      uint32_t sx = c.x + (c.mirror ? c.width - 1 - x : x);
      memcpy(out->pixels + (size_t{y} * c.width + x) * 4,
             source.pixels + (size_t{sy} * source.width + sx) * 4, 4);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: crop_photos DIR COUNT SOURCE.png...\n");
    return 2;
  }
  const int count = atoi(argv[2]);
  std::vector<BenchImage> sources(argc - 3);
  for (int s = 0; s < argc - 3; ++s)
    if (!bench_read_rgba(argv[3 + s], &sources[s])) return 1;
  for (int k = 0; k < count; ++k) {
    const BenchImage& source = sources[k % sources.size()];
    const Crop c = crop_for(k, k / static_cast<int>(sources.size()),
                            source.width, source.height);
    BenchImage out;
    out.width = c.width;
    out.height = c.height;
    out.channels = 4;
    out.pixels = static_cast<unsigned char*>(malloc(size_t{c.width} * c.height * 4));
    if (!out.pixels) return 1;
    copy_crop(source, c, &out);
    char name[32];
    snprintf(name, sizeof name, "/photo-%03d.png", k);
    std::string path = std::string(argv[1]) + name;
    if (!bench_write_rgb(path.c_str(), out)) return 1;
    printf("%s %ux%u\n", path.c_str(), c.width, c.height);
    bench_free(&out);
  }
  for (BenchImage& source : sources) bench_free(&source);
  return 0;
}
