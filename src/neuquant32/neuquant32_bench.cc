// Training and colour search on a generated photo-like megapixel image,
// each fast kernel beside the literal form so that their ratio is read
// from one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "neuquant32/neuquant32.h"
#include "neuquant32/neuquant32_literal.h"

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

// Kernel -1 is the literal form; the others are neuquant_kernel ids.
constexpr int kLiteral = -1;

// Selects `kernel`, or skips the benchmark when this CPU lacks it.
bool use_kernel(benchmark::State& state, int kernel) {
  if (kernel == kLiteral) return true;
  if (neuquant_select_kernel(kernel) == 0) return true;
  state.SkipWithError("kernel not supported on this CPU");
  return false;
}

std::string kernel_name(int kernel) {
  switch (kernel) {
    case kLiteral: return "literal";
    case NEUQUANT_KERNEL_PORTABLE: return "portable";
    case NEUQUANT_KERNEL_AVX2: return "avx2";
  }
  return "kernel" + std::to_string(kernel);
}

const int kKernelsToTime[] = {kLiteral, NEUQUANT_KERNEL_PORTABLE,
                              NEUQUANT_KERNEL_AVX2};

// Arguments: kernel, colours, sample factor.
void BM_Learn(benchmark::State& state) {
  const std::vector<unsigned char>& image = photo_like_image();
  const int kernel = static_cast<int>(state.range(0));
  const int colours = static_cast<int>(state.range(1));
  const int factor = static_cast<int>(state.range(2));
  const int64_t length = static_cast<int64_t>(image.size());
  if (!use_kernel(state, kernel)) return;
  state.SetLabel(kernel_name(kernel));
  for (auto _ : state) {
    network_init(image.data(), length, factor, colours);
    if (kernel == kLiteral) {
      literal_learn(image.data(), length, factor, 0);
    } else {
      learn(0);
    }
    benchmark::DoNotOptimize(neurons);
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

// A trained network of `colours` for the searches.
void prepare_search(int colours) {
  const std::vector<unsigned char>& image = photo_like_image();
  network_init(image.data(), static_cast<int64_t>(image.size()), 10, colours);
  learn(0);
  network_unbias();
  unsigned char colormap[256][4];
  network_palette(colormap);
  build_search_index();
}

// Arguments: kernel, colours. One search per pixel of the image.
void BM_SearchNearest(benchmark::State& state) {
  const std::vector<unsigned char>& image = photo_like_image();
  const int kernel = static_cast<int>(state.range(0));
  if (!use_kernel(state, kernel)) return;
  state.SetLabel(kernel_name(kernel));
  prepare_search(static_cast<int>(state.range(1)));
  int (*search)(int, int, int, int) =
      kernel == kLiteral ? literal_search_nearest : search_nearest;
  const size_t pixels = image.size() / 4;
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
      const unsigned char* p = &image[i * 4];
      sum += static_cast<uint32_t>(search(p[0], p[1], p[2], p[3]));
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

}  // namespace
