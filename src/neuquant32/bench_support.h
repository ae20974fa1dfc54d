// SPDX-License-Identifier: MIT
// What the kernel benchmarks share: the image they run on (a generated
// photo-like RGBA megapixel with smooth ramps, a soft ridge, noise and a
// translucent corner), the choice of kernel and a network trained on it.
#ifndef TONAQ_NEUQUANT32_BENCH_SUPPORT_H_
#define TONAQ_NEUQUANT32_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "neuquant32/neuquant32.h"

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

// The network the benchmarks train and search.
inline nq::Network& bench_network() {
  static nq::Network net{};
  return net;
}

// Kernel -1 is the literal form; the others are neuquant_kernel ids.
constexpr int kLiteral = -1;
// The paths of this build's target, as the tests take them.
constexpr int kKernelsToTime[] = {
#ifdef __wasm__
    kLiteral,
    nq::NEUQUANT_KERNEL_PORTABLE,
    nq::NEUQUANT_KERNEL_WASM_SIMD,
#else
    kLiteral,
    nq::NEUQUANT_KERNEL_PORTABLE,
    nq::NEUQUANT_KERNEL_AVX2,
    nq::NEUQUANT_KERNEL_AVX512,
#endif
};

inline std::string kernel_name(int kernel) {
  return kernel == kLiteral ? "literal" : nq::neuquant_kernel_name(kernel);
}

// The CPU's name as the system gives it, for the figures' record.
inline std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return "unknown";
}

// The kernels this CPU can run, by name.
inline std::string supported_kernel_names() {
  std::string names;
  unsigned supported = nq::neuquant_supported_kernels();
  for (int id = 0; id < 32; ++id)
    if (supported & (1u << id)) {
      if (!names.empty()) names += ' ';
      names += kernel_name(id);
    }
  return names;
}

// Selects `kernel` and labels the benchmark with it, or skips the benchmark
// when this CPU lacks it.
inline bool use_kernel(benchmark::State& state, int kernel) {
  if (kernel != kLiteral &&
      nq::neuquant_select_kernel(&bench_network(), kernel) != 0) {
    state.SkipWithError("kernel not supported on this CPU");
    return false;
  }
  state.SetLabel(kernel_name(kernel));
  return true;
}

// Trains the benchmarks' network with `colours` on the image and builds its
// search index; `colormap` receives its colours.
inline void train_on_photo(int colours, unsigned char colormap[256][4]) {
  const std::vector<unsigned char>& image = photo_like_image();
  nq::Network* net = &bench_network();
  nq::network_init(net, image.data(), static_cast<int64_t>(image.size()), 10,
                   colours);
  tq::MessageSink quiet;
  nq::learn(net, 0, &quiet, tq::Progress{});
  nq::network_unbias(net);
  nq::network_palette(*net, colormap);
  nq::build_search_index(net);
}

#endif  // TONAQ_NEUQUANT32_BENCH_SUPPORT_H_
