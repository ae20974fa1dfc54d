// SPDX-License-Identifier: MIT
// What the count of an image's own colours costs, beside what reading the
// image and a whole run cost, on the same megapixel images: a photograph,
// where the count must give up early, and images of exactly 256 colours,
// where it makes one full pass (in runs of one colour, like a screenshot,
// and with every pixel a new lookup).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_png.h"
#include "neuquant32/bench_support.h"
#include "tonaq/context.h"
#include "tonaq/exact_colours.h"
#include "tonaq/palette.h"
#include "tonaq/run.h"

namespace tq {
namespace {

constexpr uint32_t kSide = kBenchSide;

enum Picture { kPhoto = 0, kBlocks256 = 1, kNoise256 = 2 };

// kSide x kSide RGBA pixels of the given kind, the same on every call.
const std::vector<unsigned char>& picture(int kind) {
  static const std::vector<unsigned char> images[3] = {
      photo_like_image(),
      [] {  // 8 x 8 blocks cycling through 256 colours, a quarter translucent
        std::vector<unsigned char> pixels(size_t{kSide} * kSide * 4);
        for (uint32_t y = 0; y < kSide; ++y)
          for (uint32_t x = 0; x < kSide; ++x) {
            unsigned index = (x / 8 + (y / 8) * 7) % 256;
            unsigned char* p = &pixels[(size_t{kSide} * y + x) * 4];
            p[0] = static_cast<unsigned char>(index * 37);
            p[1] = static_cast<unsigned char>(index);
            p[2] = static_cast<unsigned char>(255 - index);
            p[3] = static_cast<unsigned char>(index % 4 ? 255 : 128);
          }
        return pixels;
      }(),
      [] {  // the same 256 colours, a random one at every pixel
        std::vector<unsigned char> pixels(size_t{kSide} * kSide * 4);
        uint32_t state = 1;
        for (size_t i = 0; i < pixels.size(); i += 4) {
          state = state * 1103515245u + 12345u;
          unsigned index = state >> 24;
          pixels[i] = static_cast<unsigned char>(index * 37);
          pixels[i + 1] = static_cast<unsigned char>(index);
          pixels[i + 2] = static_cast<unsigned char>(255 - index);
          pixels[i + 3] = static_cast<unsigned char>(index % 4 ? 255 : 128);
        }
        return pixels;
      }(),
  };
  return images[kind];
}

const char* picture_name(int kind) {
  static const char* names[] = {"photo", "256 colours in blocks",
                                "256 colours as noise"};
  return names[kind];
}

// The pictures as RGBA PNG files in the temporary folder, written once and
// removed when the process ends; a path is empty when it cannot be written.
struct PictureFiles {
  std::string paths[3];
  PictureFiles() {
    const char* tmp = getenv("TMPDIR");
    for (int kind : {kPhoto, kBlocks256, kNoise256}) {
      std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/tonaq-bench-XXXXXX";
      int fd = mkstemp(name.data());
      if (fd < 0) continue;
      close(fd);
      BenchImage image;
      image.width = image.height = kSide;
      image.channels = 4;
      image.pixels = const_cast<unsigned char*>(picture(kind).data());
      if (bench_write_rgba(name.c_str(), image)) {
        paths[kind] = name;
      } else {
        unlink(name.c_str());
      }
    }
  }
  ~PictureFiles() {
    for (const std::string& path : paths)
      if (!path.empty()) unlink(path.c_str());
  }
};

const std::string& picture_file(int kind) {
  static const PictureFiles files;
  return files.paths[kind];
}

// The context the benchmarks run in, as the program runs a batch in one.
Context* bench_context() {
  static Context* ctx = context_new();
  return ctx;
}

void count_pixels(benchmark::State& state, uint64_t pixels) {
  state.counters["pixels_examined"] = static_cast<double>(pixels);
  state.counters["per_pixel"] = benchmark::Counter(
      static_cast<double>(pixels), benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
}

// Argument: picture. The count alone: early stop on the photograph, one
// pass on the others.
void BM_FindExactColours(benchmark::State& state) {
  const std::vector<unsigned char>& image = picture(static_cast<int>(state.range(0)));
  unsigned char colormap[256][4];
  exact_colours::Table& table = bench_context()->exact_colours;
  int found = 0;
  for (auto _ : state) {
    found = exact_colours::find(&table, image.data(), image.size() / 4, 256,
                                colormap);
    benchmark::DoNotOptimize(colormap);
  }
  state.SetLabel(std::string(picture_name(static_cast<int>(state.range(0)))) +
                 (found ? ", kept" : ", too many"));
  count_pixels(state, exact_colours::pixels_examined(table));
}
BENCHMARK(BM_FindExactColours)->DenseRange(kPhoto, kNoise256)->Unit(benchmark::kMillisecond);

// Argument: picture of 256 colours. Mapping every row to its own entries,
// what replaces the network's search on these images.
void BM_ExactMapRows(benchmark::State& state) {
  const std::vector<unsigned char>& image = picture(static_cast<int>(state.range(0)));
  unsigned char colormap[256][4];
  Context* ctx = bench_context();
  int found = exact_colours::find(&ctx->exact_colours, image.data(),
                                  image.size() / 4, 256, colormap);
  rwpng_info info{};
  order_palette(&ctx->palette, colormap, found, 0, &ctx->messages, &info);
  std::vector<unsigned char> row(kSide);
  for (auto _ : state) {
    for (uint32_t y = 0; y < kSide; ++y) {
      exact_colours::map_row(ctx->exact_colours, &image[size_t{kSide} * y * 4],
                             kSide, ctx->palette.remap, row.data());
      benchmark::DoNotOptimize(row.data());
    }
  }
  state.SetLabel(picture_name(static_cast<int>(state.range(0))));
  count_pixels(state, uint64_t{kSide} * kSide);
}
BENCHMARK(BM_ExactMapRows)->DenseRange(kBlocks256, kNoise256)->Unit(benchmark::kMillisecond);

// Argument: picture. Reading the PNG file into RGBA: the floor of a run.
void BM_ReadPng(benchmark::State& state) {
  const std::string& path = picture_file(static_cast<int>(state.range(0)));
  if (path.empty()) return state.SkipWithError("cannot write the picture");
  Context* ctx = bench_context();
  rwpng_info* image = &ctx->image;
  for (auto _ : state) {
    FILE* in = fopen(path.c_str(), "rb");
    rwpng_read_image(in, image);
    fclose(in);
    ctx->alloc.release(image->row_pointers);
    image->row_pointers = nullptr;
    ctx->alloc.release(image->rgba_data);
    image->rgba_data = nullptr;
  }
  state.SetLabel(picture_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ReadPng)->DenseRange(kPhoto, kNoise256)->Unit(benchmark::kMillisecond);

// Arguments: picture, colours. A whole run, read to written file, at the
// default sample factor; at 255 colours the 256-colour pictures go through
// the network, as every image did before.
void BM_WholeRun(benchmark::State& state) {
  const std::string& path = picture_file(static_cast<int>(state.range(0)));
  if (path.empty()) return state.SkipWithError("cannot write the picture");
  const int colours = static_cast<int>(state.range(1));
  for (auto _ : state) {
    FILE* in = fopen(path.c_str(), "rb");
    FILE* out = fopen("/dev/null", "wb");
    if (tonaq_stream(bench_context(), in, out, 3, colours, 0) != 0)
      state.SkipWithError("run failed");
    fclose(out);
  }
  state.SetLabel(std::string(picture_name(static_cast<int>(state.range(0)))) + ", " +
                 std::to_string(colours) + " colours");
}
BENCHMARK(BM_WholeRun)
    ->Args({kPhoto, 256})
    ->Args({kBlocks256, 256})
    ->Args({kBlocks256, 255})
    ->Args({kNoise256, 256})
    ->Args({kNoise256, 255})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tq
