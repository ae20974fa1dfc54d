// map_row over a whole generated megapixel image, with every network kernel
// beside the literal map_row, so the ratio is read from one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "neuquant32/neuquant32.h"
#include "tonaq/palette.h"
#include "tonaq/palette_literal.h"

namespace {

constexpr uint32_t kSide = 1024;

// Photo-like: smooth ramps, a soft ridge, noise and a translucent corner.
std::vector<unsigned char> photo_like() {
  std::vector<unsigned char> pixels(size_t{kSide} * kSide * 4);
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0.0, 6.0);
  auto clamp = [](double v) {
    return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
  };
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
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
}

// Arguments: kernel (-1 for the literal map_row), colours.
void BM_MapRow(benchmark::State& state) {
  static const std::vector<unsigned char> image = photo_like();
  const int kernel = static_cast<int>(state.range(0));
  const int colours = static_cast<int>(state.range(1));
  if (kernel >= 0 && neuquant_select_kernel(kernel) != 0) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  state.SetLabel(kernel < 0 ? "literal" : kernel == 0 ? "portable" : "avx2");
  network_init(image.data(), static_cast<int64_t>(image.size()), 10, colours);
  learn(0);
  network_unbias();
  unsigned char colormap[256][4];
  network_palette(colormap);
  build_search_index();
  rwpng_info info{};
  order_palette(colormap, colours, 0, &info);

  std::vector<unsigned char> row(kSide);
  for (auto _ : state) {
    for (uint32_t y = 0; y < kSide; ++y) {
      const unsigned char* pixels = &image[size_t{kSide} * y * 4];
      if (kernel < 0) {
        literal_map_row(pixels, kSide, row.data());
      } else {
        map_row(pixels, kSide, row.data());
      }
      benchmark::DoNotOptimize(row.data());
    }
  }
  state.counters["per_pixel"] = benchmark::Counter(
      double{kSide} * kSide, benchmark::Counter::kIsIterationInvariantRate |
                                 benchmark::Counter::kInvert);
}

void map_arguments(benchmark::internal::Benchmark* b) {
  for (int colours : {256, 64, 16})
    for (int kernel : {-1, int{NEUQUANT_KERNEL_PORTABLE}, int{NEUQUANT_KERNEL_AVX2}})
      b->Args({kernel, colours});
}
BENCHMARK(BM_MapRow)->Apply(map_arguments)->Unit(benchmark::kMillisecond);

}  // namespace
