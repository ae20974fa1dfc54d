// SPDX-License-Identifier: MIT
// map_row with every network kernel gives the literal map_row's indices
// for every pixel of trained images, palettes of 1 to 256 colours, and of
// images made to exercise what map_row remembers between pixels: runs of
// one colour, colours that come back rows later, and more distinct colours
// than it can keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "neuquant32/kernel_path_test.h"
#include "neuquant32/neuquant32.h"
#include "network_fixture.h"
#include "tonaq/palette.h"
#include "tonaq/palette_literal.h"

namespace tq {
namespace {

// The ordering under test (512 KiB, so not on the stack) and the unit
// tests' network, whose kernel the path fixture selects.
Palette palette;
nq::Network& net = nqtest::network();

enum ImageKind { kRamps, kFewColours, kRuns };

// Smooth colour and alpha ramps with noise; few distinct colours at random;
// or flat runs of a handful of colours with blended pixels at their edges,
// like anti-aliased art.
std::vector<unsigned char> make_pixels(ImageKind kind, uint32_t width,
                                       uint32_t height, std::mt19937* random) {
  std::vector<unsigned char> pixels(size_t{width} * height * 4);
  const unsigned char inks[4][4] = {
      {250, 250, 245, 255}, {30, 60, 140, 255}, {0, 0, 0, 0}, {220, 40, 40, 128}};
  int ink = 0, left = 0;
  for (size_t p = 0; p < pixels.size() / 4; ++p) {
    unsigned char* pixel = &pixels[p * 4];
    size_t x = p % width, y = p / width;
    if (kind == kRuns) {
      if (left-- == 0) {
        int next = static_cast<int>((*random)() % 4);
        for (int c = 0; c < 4; ++c)  // an edge pixel between two inks
          pixel[c] = static_cast<unsigned char>((inks[ink][c] + inks[next][c]) / 2);
        ink = next;
        left = static_cast<int>((*random)() % 30);
        continue;
      }
      for (int c = 0; c < 4; ++c) pixel[c] = inks[ink][c];
      continue;
    }
    for (size_t c = 0; c < 4; ++c) {
      int ramp = static_cast<int>((x * 255 / width + y * (c + 1)) % 256);
      pixel[c] = static_cast<unsigned char>(
          kind == kFewColours ? ((*random)() % 3) * 120 : ramp ^ ((*random)() % 8));
    }
  }
  return pixels;
}

// Trains a network of `colours` on the pixels and orders its palette.
void train_and_order(const std::vector<unsigned char>& pixels, int colours) {
  nqtest::train(pixels, 1, colours);
  unsigned char colormap[256][4];
  nqtest::finish(colormap);
  rwpng_info info{};
  MessageSink quiet;
  ASSERT_EQ(order_palette(&palette, colormap, colours, 0, &quiet, &info), 0);
}

// Every row through map_row and literal_map_row, with the kernel of the
// test's path.
void expect_literal_indices(const std::vector<unsigned char>& pixels,
                            uint32_t width, const std::string& what) {
  const uint32_t height = static_cast<uint32_t>(pixels.size() / 4 / width);
  std::vector<unsigned char> want(width), got(width);
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = &pixels[size_t{width} * y * 4];
    literal_map_row(palette, net, row, width, want.data());
    map_row(&palette, net, row, width, got.data());
    ASSERT_EQ(want, got) << what << ", row " << y;
  }
}

using MapRowKernels = nq::KernelPath;

TEST_P(MapRowKernels, EveryKernelGivesTheLiteralIndices) {
  std::mt19937 random(5);
  for (int round = 0; round < 64; ++round) {
    const uint32_t width = 1 + random() % 97, height = 1 + random() % 40;
    const int colours = round % 5 == 0 ? 1 + static_cast<int>(random() % 4)
                                       : 1 + static_cast<int>(random() % 256);
    const ImageKind kind = round >= 40     ? kRuns
                           : round % 3 == 0 ? kFewColours
                                            : kRamps;
    std::vector<unsigned char> pixels = make_pixels(kind, width, height, &random);
    train_and_order(pixels, colours);
    expect_literal_indices(pixels, width,
                           "round " + std::to_string(round) + ", " +
                               std::to_string(colours) + " colours");
  }
}

// More distinct colours than map_row can remember, each row twice over:
// colours that share a memory slot evict each other, and what comes back
// must be the answer for the colour itself, not for the slot.
TEST_P(MapRowKernels, ManyDistinctColoursKeepTheirOwnAnswers) {
  const uint32_t width = 1 << 17;
  std::vector<unsigned char> pixels(size_t{width} * 4 * 2);
  std::mt19937 random(9);
  for (uint32_t x = 0; x < width; ++x)
    for (int c = 0; c < 4; ++c)
      pixels[size_t{x} * 4 + c] = static_cast<unsigned char>(random());
  std::copy(pixels.begin(), pixels.begin() + width * 4, pixels.begin() + width * 4);
  for (int colours : {256, 37}) {
    train_and_order(pixels, colours);
    expect_literal_indices(pixels, width, std::to_string(colours) + " colours");
  }
}

TONAQ_FOR_EVERY_KERNEL_PATH(MapRowKernels);

}  // namespace
}  // namespace tq
