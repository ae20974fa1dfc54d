// The image the kernel benchmarks run on: a generated photo-like RGBA
// megapixel with smooth ramps, a soft ridge, noise and a translucent corner.
#ifndef TONAQ_NEUQUANT32_BENCH_IMAGE_H_
#define TONAQ_NEUQUANT32_BENCH_IMAGE_H_

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

constexpr int kBenchSide = 1024;

// kBenchSide x kBenchSide pixels, 4 bytes each, the same on every call.
inline const std::vector<unsigned char>& photo_like_image() {
  static const std::vector<unsigned char> image = [] {
    std::vector<unsigned char> pixels(size_t{kBenchSide} * kBenchSide * 4);
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 6.0);
    auto clamp = [](double v) {
      return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
    };
    for (int y = 0; y < kBenchSide; ++y) {
      for (int x = 0; x < kBenchSide; ++x) {
        double u = x / double(kBenchSide), v = y / double(kBenchSide);
        double ridge = std::exp(-40 * (u - v) * (u - v));
        unsigned char* p = &pixels[(size_t{kBenchSide} * y + x) * 4];
        p[0] = clamp(200 * u + 40 * ridge + noise(random));
        p[1] = clamp(60 + 150 * v * (1 - u) + 30 * ridge + noise(random));
        p[2] = clamp(230 - 180 * v + 20 * std::sin(12 * u) + noise(random));
        double corner = std::hypot(1 - u, 1 - v);
        p[3] = corner < 0.35 ? clamp(255 * corner / 0.35) : 255;
      }
    }
    return pixels;
  }();
  return image;
}

#endif  // TONAQ_NEUQUANT32_BENCH_IMAGE_H_
