// Training and colour search on a generated photo-like megapixel image.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "neuquant32/neuquant32.h"

namespace {

constexpr int kSide = 1024;

// Smooth colour gradients with a soft diagonal ridge, plus noise; alpha
// opaque over most of the image and falling off in one corner.
const std::vector<unsigned char>& photo_like_image() {
  static const std::vector<unsigned char> image = [] {
    std::vector<unsigned char> pixels(size_t{kSide} * kSide * 4);
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 6.0);
    auto clamp = [](double v) {
      return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
    };
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        double u = x / double(kSide), v = y / double(kSide);
        double ridge = std::exp(-40 * (u - v) * (u - v));
        unsigned char* p = &pixels[(size_t{kSide} * y + x) * 4];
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

void BM_Learn(benchmark::State& state) {
  const std::vector<unsigned char>& image = photo_like_image();
  const int factor = static_cast<int>(state.range(0));
  const int64_t length = static_cast<int64_t>(image.size());
  for (auto _ : state) {
    network_init(image.data(), length, factor, 256);
    learn(0);
    benchmark::DoNotOptimize(neurons);
  }
  const double samples = static_cast<double>(length / (4 * factor));
  state.counters["per_sample"] = benchmark::Counter(
      samples, benchmark::Counter::kIsIterationInvariantRate |
                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_Learn)->Arg(1)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_SearchNearest(benchmark::State& state) {
  const std::vector<unsigned char>& image = photo_like_image();
  network_init(image.data(), static_cast<int64_t>(image.size()), 10, 256);
  learn(0);
  network_unbias();
  unsigned char colormap[256][4];
  network_palette(colormap);
  build_search_index();

  const size_t pixels = image.size() / 4;
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
      const unsigned char* p = &image[i * 4];
      sum += static_cast<uint32_t>(search_nearest(p[0], p[1], p[2], p[3]));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_pixel"] = benchmark::Counter(
      static_cast<double>(pixels),
      benchmark::Counter::kIsIterationInvariantRate |
          benchmark::Counter::kInvert);
}
BENCHMARK(BM_SearchNearest)->Unit(benchmark::kMillisecond);

}  // namespace
