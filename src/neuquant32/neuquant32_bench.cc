// SPDX-License-Identifier: MIT
// Training and colour search on a generated photo-like megapixel image,
// each fast kernel beside the literal form so that their ratio is read
// from one run; and the count of its alpha levels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "neuquant32/bench_support.h"
#include "neuquant32/neuquant32.h"
#include "neuquant32/neuquant32_literal.h"

namespace nq {
namespace {

Network& net = bench_network();

// Arguments: kernel, colours, sample factor.
void BM_Learn(benchmark::State& state) {
  const std::vector<unsigned char>& image = photo_like_image();
  const int kernel = static_cast<int>(state.range(0));
  const int colours = static_cast<int>(state.range(1));
  const int factor = static_cast<int>(state.range(2));
  const int64_t length = static_cast<int64_t>(image.size());
  if (!use_kernel(state, kernel)) return;
  for (auto _ : state) {
    network_init(&net, image.data(), length, factor, colours);
    if (kernel == kLiteral) {
      literal_learn(&net, image.data(), length, factor, 0);
    } else {
      tq::MessageSink quiet;
      learn(&net, 0, &quiet, tq::Progress{});
    }
    benchmark::DoNotOptimize(net.neurons);
  }
  const double samples = static_cast<double>(length / (4 * factor));
  state.counters["per_sample"] = benchmark::Counter(
      samples, benchmark::Counter::kIsIterationInvariantRate |
                   benchmark::Counter::kInvert);
}

void learn_arguments(benchmark::internal::Benchmark* b) {
  for (int colours : {256, 64, 16})
    for (int factor : {1, 3, 10})
      for (int kernel : kKernelsToTime) b->Args({kernel, colours, factor});
}
BENCHMARK(BM_Learn)->Apply(learn_arguments)->Unit(benchmark::kMillisecond);

// Arguments: kernel, colours. One search per pixel of the image.
void BM_SearchNearest(benchmark::State& state) {
  const std::vector<unsigned char>& image = photo_like_image();
  const int kernel = static_cast<int>(state.range(0));
  if (!use_kernel(state, kernel)) return;
  unsigned char colormap[256][4];
  train_on_photo(static_cast<int>(state.range(1)), colormap);
  int (*search)(const Network&, int, int, int, int) =
      kernel == kLiteral ? literal_search_nearest : search_nearest;
  const size_t pixels = image.size() / 4;
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
      const unsigned char* p = &image[i * 4];
      sum += static_cast<uint32_t>(search(net, p[0], p[1], p[2], p[3]));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_pixel"] = benchmark::Counter(
      static_cast<double>(pixels),
      benchmark::Counter::kIsIterationInvariantRate |
          benchmark::Counter::kInvert);
}

void search_arguments(benchmark::internal::Benchmark* b) {
  for (int colours : {256, 64, 16})
    for (int kernel : kKernelsToTime) b->Args({kernel, colours});
}
BENCHMARK(BM_SearchNearest)->Apply(search_arguments)->Unit(benchmark::kMillisecond);

// The alpha levels of the image: one pass over its alpha bytes, once per
// image beside a training pass and a search per pixel.
void BM_AlphaLevelsOf(benchmark::State& state) {
  const std::vector<unsigned char>& image = photo_like_image();
  for (auto _ : state) {
    AlphaLevels levels =
        alpha_levels_of(image.data(), static_cast<int64_t>(image.size()));
    benchmark::DoNotOptimize(levels);
  }
  state.counters["per_pixel"] =
      benchmark::Counter(static_cast<double>(image.size() / 4),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_AlphaLevelsOf)->Unit(benchmark::kMillisecond);

// Arguments: kernel (literal or portable; the sort is the same for all),
// colours. The trained network's neurons, sorted again on every iteration.
void BM_BuildSearchIndex(benchmark::State& state) {
  const int kernel = static_cast<int>(state.range(0));
  if (!use_kernel(state, kernel)) return;
  unsigned char colormap[256][4];
  train_on_photo(static_cast<int>(state.range(1)), colormap);
  neuron trained[256];
  std::copy(net.neurons, net.neurons + net.palette_size, trained);
  for (auto _ : state) {
    std::copy(trained, trained + net.palette_size, net.neurons);
    if (kernel == kLiteral) {
      literal_build_search_index(&net);
    } else {
      build_search_index(&net);
    }
    benchmark::DoNotOptimize(net.neurons);
    benchmark::DoNotOptimize(net.search.lookup_start);
  }
}
BENCHMARK(BM_BuildSearchIndex)
    ->Args({kLiteral, 256})
    ->Args({NEUQUANT_KERNEL_PORTABLE, 256})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nq
