// SPDX-License-Identifier: MIT
// map_row over a whole generated megapixel image, with every network kernel
// beside the literal map_row, so the ratio is read from one run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "neuquant32/bench_support.h"
#include "neuquant32/neuquant32.h"
#include "tonaq/palette.h"
#include "tonaq/palette_literal.h"

namespace tq {
namespace {

constexpr uint32_t kSide = kBenchSide;

// Arguments: kernel (-1 for the literal map_row), colours.
void BM_MapRow(benchmark::State& state) {
  const std::vector<unsigned char>& image = photo_like_image();
  const int kernel = static_cast<int>(state.range(0));
  const int colours = static_cast<int>(state.range(1));
  if (!use_kernel(state, kernel)) return;
  unsigned char colormap[256][4];
  train_on_photo(colours, colormap);
  const nq::Network& net = bench_network();
  static Palette palette;  // 512 KiB: not on the stack
  MessageSink quiet;
  rwpng_info info{};
  order_palette(&palette, colormap, colours, 0, &quiet, &info);

  std::vector<unsigned char> row(kSide);
  for (auto _ : state) {
    for (uint32_t y = 0; y < kSide; ++y) {
      const unsigned char* pixels = &image[size_t{kSide} * y * 4];
      if (kernel == kLiteral) {
        literal_map_row(palette, net, pixels, kSide, row.data());
      } else {
        map_row(&palette, net, pixels, kSide, row.data());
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
    for (int kernel : kKernelsToTime) b->Args({kernel, colours});
}
BENCHMARK(BM_MapRow)->Apply(map_arguments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tq
