// SPDX-License-Identifier: MIT
// Where a conversion's time goes: the stages of tonaq's run on one image,
// timed apart, with the program's own code. Built natively and, for the
// page, with Emscripten (run under Node), so that the two can be set side
// by side stage by stage.
//
//   stages [--repeat N] [--kernel NAME] IMAGE...
//
// For each image, on the named kernel path (default: the one the programs
// take), the best of N runs of each stage in seconds: the read (libpng and
// zlib decoding from the bytes in memory), training (network_init and
// learn), the palette (unbias, alpha levels, palette, search index,
// palette order), the mapping of every row (map_image, whose map_row runs
// the colour search), and the write (libpng filtering and zlib level 9 into
// memory). The default -n 256 -s 3; images whose colours fit the palette,
// which the run keeps exactly without training, and animated or interlaced
// ones are refused.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "neuquant32/neuquant32.h"
#include "tonaq/animation.h"
#include "tonaq/context.h"
#include "tonaq/exact_colours.h"
#include "tonaq/palette.h"
#include "tonaq/run.h"

namespace {

constexpr int kColours = 256;
constexpr int kSampleFactor = 3;
constexpr int kStages = 5;
const char* const kStageNames[kStages] = {"read", "train", "palette", "map", "write"};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool load_file(const char* path, std::vector<unsigned char>* bytes) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  unsigned char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

void release(tq::Context* ctx) {
  rwpng_info* info = &ctx->image;
  ctx->alloc.release(info->row_pointers);
  info->row_pointers = nullptr;
  ctx->alloc.release(info->rgba_data);
  info->rgba_data = nullptr;
  ctx->alloc.release(info->indexed_data);
  info->indexed_data = nullptr;
}

// One conversion in `ctx`, each stage's seconds into `times`; false with a
// message when the image cannot be timed so.
bool time_stages(tq::Context* ctx, const char* path, std::vector<unsigned char>& bytes,
                 double times[kStages]) {
  rwpng_info& info = ctx->image;
  nq::Network* net = &ctx->network;
  auto start = std::chrono::steady_clock::now();
  FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
  int status = in ? rwpng_read_image(in, &info) : RWPNG_READ_NO_MEMORY;
  if (in) fclose(in);
  times[0] = seconds_since(start);
  if (status != 0) {
    fprintf(stderr, "%s: read failed with status %d\n", path, status);
    return false;
  }
  if (info.animation.present || info.interlaced) {
    fprintf(stderr, "%s: animated or interlaced, not timed\n", path);
    release(ctx);
    return false;
  }
  unsigned char colormap[256][4];
  const uint64_t pixels = tq::run_pixel_count(&info);
  if (tq::exact_colours::find(&ctx->exact_colours, info.rgba_data, pixels, kColours,
                              colormap) != 0) {
    fprintf(stderr, "%s: few colours, kept exactly, nothing trained\n", path);
    release(ctx);
    return false;
  }

  start = std::chrono::steady_clock::now();
  nq::network_init(net, info.rgba_data, static_cast<int64_t>(4 * pixels), kSampleFactor,
                   kColours);
  nq::learn(net, 0, &ctx->messages, ctx->progress);
  times[1] = seconds_since(start);

  start = std::chrono::steady_clock::now();
  nq::network_unbias(net);
  nq::network_snap_alpha(net,
                         nq::alpha_levels_of(info.rgba_data, static_cast<int64_t>(4 * pixels)));
  nq::network_palette(*net, colormap);
  nq::build_search_index(net);
  tq::order_palette(&ctx->palette, colormap, kColours, 0, &ctx->messages, &info);
  times[2] = seconds_since(start);

  start = std::chrono::steady_clock::now();
  const size_t width = info.width;
  auto* indices = static_cast<unsigned char*>(ctx->alloc.allocate(width * info.height));
  tq::map_image(ctx, indices, width);
  times[3] = seconds_since(start);

  start = std::chrono::steady_clock::now();
  char* written = nullptr;
  size_t written_len = 0;
  FILE* out = open_memstream(&written, &written_len);
  status = rwpng_write_image_init(out, &info);
  for (png_uint_32 y = 0; status == 0 && y < info.height; ++y) {
    info.indexed_data = indices + y * width;
    status = rwpng_write_one_row(&info);
  }
  info.indexed_data = nullptr;
  if (status == 0) status = rwpng_write_close(&info);
  fclose(out);
  times[4] = seconds_since(start);
  free(written);
  ctx->alloc.release(indices);
  release(ctx);
  if (status != 0) fprintf(stderr, "%s: write failed with status %d\n", path, status);
  return status == 0;
}

int kernel_named(const char* name) {
  for (int id = 0; id < 32; ++id)
    if (strcmp(nq::neuquant_kernel_name(id), name) == 0) return id;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // One context for every image, as the program has for a batch.
  tq::Context* ctx = tq::context_new();
  if (!ctx) return 1;
  int repeat = 3, arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    if (strcmp(argv[arg], "--repeat") == 0) {
      repeat = atoi(argv[arg + 1]);
    } else if (strcmp(argv[arg], "--kernel") == 0) {
      if (nq::neuquant_select_kernel(&ctx->network, kernel_named(argv[arg + 1])) != 0) {
        fprintf(stderr, "stages: no kernel path %s here\n", argv[arg + 1]);
        return 2;
      }
    } else {
      break;
    }
  }
  if (arg >= argc || repeat < 1) {
    fprintf(stderr, "usage: stages [--repeat N] [--kernel NAME] IMAGE...\n");
    return 2;
  }
  printf("kernel %s, -n %d -s %d, best of %d, seconds\n",
         nq::neuquant_kernel_name(nq::neuquant_selected_kernel(&ctx->network)), kColours,
         kSampleFactor,
         repeat);
  printf("image");
  for (const char* name : kStageNames) printf(" %s", name);
  printf(" total\n");
  int status = 0;
  for (; arg < argc; ++arg) {
    std::vector<unsigned char> bytes;
    if (!load_file(argv[arg], &bytes)) {
      fprintf(stderr, "%s: cannot read\n", argv[arg]);
      status = 1;
      continue;
    }
    double best[kStages];
    for (double& b : best) b = 1e30;
    bool ok = true;
    for (int r = 0; r < repeat && ok; ++r) {
      double times[kStages];
      ok = time_stages(ctx, argv[arg], bytes, times);
      for (int s = 0; ok && s < kStages; ++s) best[s] = times[s] < best[s] ? times[s] : best[s];
    }
    if (!ok) {
      status = 1;
      continue;
    }
    std::string name = argv[arg];
    name = name.substr(name.find_last_of('/') + 1);
    double total = 0;
    printf("%s", name.c_str());
    for (double b : best) {
      printf(" %.4f", b);
      total += b;
    }
    printf(" %.4f\n", total);
  }
  tq::context_free(ctx);
  return status;
}
