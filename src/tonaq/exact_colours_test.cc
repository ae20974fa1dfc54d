// SPDX-License-Identifier: MIT
// The count of an image's own colours, their palette layout and the mapping
// of pixels back to them.
#include "tonaq/exact_colours.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tonaq/palette.h"

namespace tq {
namespace {

using Pixel = std::array<unsigned char, 4>;

// The table under test and the ordering the run gives its colours.
exact_colours::Table table;
Palette ordering;

std::vector<unsigned char> flatten(const std::vector<Pixel>& pixels) {
  std::vector<unsigned char> bytes;
  for (const Pixel& p : pixels) bytes.insert(bytes.end(), p.begin(), p.end());
  return bytes;
}

int count_colours(const std::vector<Pixel>& pixels, int limit,
         unsigned char colormap[256][4]) {
  std::vector<unsigned char> bytes = flatten(pixels);
  return exact_colours::find(&table, bytes.data(), pixels.size(), limit,
                             colormap);
}

// Pixel i of a run of all different colours, half of them translucent.
Pixel distinct(uint32_t i) {
  return {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
          static_cast<unsigned char>(i * 7),
          static_cast<unsigned char>(i % 2 ? 255 : 254)};
}

// The palette that order_palette makes of the colormap, as pixels.
std::vector<Pixel> ordered_palette(unsigned char colormap[256][4], int count,
                                   rwpng_info* info) {
  MessageSink quiet;
  EXPECT_EQ(order_palette(&ordering, colormap, count, 0, &quiet, info), 0);
  std::vector<Pixel> palette;
  for (int i = 0; i < info->num_palette; ++i)
    palette.push_back({info->palette[i].red, info->palette[i].green,
                       info->palette[i].blue, info->trans[i]});
  return palette;
}

// Maps `pixels` as one row and turns the indices back into colours.
std::vector<Pixel> through_palette(const std::vector<Pixel>& pixels,
                                   const std::vector<Pixel>& palette) {
  std::vector<unsigned char> bytes = flatten(pixels);
  std::vector<unsigned char> indices(pixels.size(), 0xEE);
  exact_colours::map_row(table, bytes.data(),
                         static_cast<uint32_t>(pixels.size()), ordering.remap,
                         indices.data());
  std::vector<Pixel> back;
  for (unsigned char index : indices) {
    EXPECT_LT(index, palette.size());
    back.push_back(index < palette.size() ? palette[index] : Pixel{});
  }
  return back;
}

const Pixel kRed = {255, 0, 0, 255};
const Pixel kGreen = {0, 255, 0, 255};
const Pixel kBlue = {0, 0, 255, 255};
const Pixel kClear = {0, 0, 0, 0};
const Pixel kClearWhite = {255, 255, 255, 0};
const Pixel kHalfRed = {255, 0, 0, 128};
const Pixel kNearlyOpaque = {0, 0, 255, 254};

// Translucent colours first, each group in order of first appearance; alpha
// 254 is translucent, and two clear pixels of different colour stay apart.
TEST(ExactColours, PaletteListsTranslucentThenOpaqueInOrderOfAppearance) {
  struct Case {
    const char* what;
    std::vector<Pixel> pixels;
    std::vector<Pixel> palette;
    int translucent;
  };
  const Case cases[] = {
      {"one pixel", {kGreen}, {kGreen}, 0},
      {"one clear pixel", {kClear}, {kClear}, 1},
      {"opaque only", {kBlue, kRed, kBlue, kGreen, kRed}, {kBlue, kRed, kGreen}, 0},
      {"translucent only", {kHalfRed, kClear, kClearWhite, kClear},
       {kHalfRed, kClear, kClearWhite}, 3},
      {"mixed", {kRed, kClear, kBlue, kNearlyOpaque, kRed, kGreen, kHalfRed},
       {kClear, kNearlyOpaque, kHalfRed, kRed, kBlue, kGreen}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char colormap[256][4];
    int count = count_colours(c.pixels, 256, colormap);
    ASSERT_EQ(count, static_cast<int>(c.palette.size()));
    EXPECT_EQ(exact_colours::pixels_examined(table), c.pixels.size());
    rwpng_info info{};
    EXPECT_EQ(ordered_palette(colormap, count, &info), c.palette);
    EXPECT_EQ(info.num_trans, c.translucent);
    EXPECT_EQ(through_palette(c.pixels, c.palette), c.pixels);
  }
}

// The count stops at the first colour past the limit.
TEST(ExactColours, MoreColoursThanTheLimitStopAtTheFirstOneTooMany) {
  std::vector<Pixel> pixels;
  for (uint32_t i = 0; i < 300; ++i) {
    pixels.push_back(distinct(i));
    pixels.push_back(distinct(i));  // repeats never count twice
  }
  unsigned char colormap[256][4];
  for (int limit : {1, 2, 16, 255, 256}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(count_colours(pixels, limit, colormap), 0);
    EXPECT_EQ(exact_colours::pixels_examined(table), 2 * uint64_t(limit) + 1);
  }
  // Exactly at the limit the image fits.
  pixels.resize(2 * 256);
  EXPECT_EQ(count_colours(pixels, 256, colormap), 256);
  EXPECT_EQ(count_colours(pixels, 255, colormap), 0);
  pixels.resize(2 * 16);
  EXPECT_EQ(count_colours(pixels, 16, colormap), 16);
  EXPECT_EQ(count_colours(pixels, 300, colormap), 16) << "limits above 256 mean 256";
  EXPECT_EQ(count_colours({}, 256, colormap), 0) << "no pixels, nothing to keep";
}

// 256 colours that all hash to the same slot, the last one, so every
// probe walks past the others and wraps around the table.
TEST(ExactColours, CollidingColoursAllMapBackToThemselves) {
  std::vector<Pixel> pixels;
  for (uint32_t key = 0; pixels.size() < 256; ++key) {
    if (exact_colours::home_slot(key) != exact_colours::kTableSlots - 1) continue;
    Pixel p;
    memcpy(p.data(), &key, 4);
    pixels.push_back(p);
  }
  // Backwards as well, so lookups also start at the far end of the chain.
  std::vector<Pixel> image = pixels;
  image.insert(image.end(), pixels.rbegin(), pixels.rend());
  unsigned char colormap[256][4];
  int count = count_colours(image, 256, colormap);
  ASSERT_EQ(count, 256);
  rwpng_info info{};
  std::vector<Pixel> palette = ordered_palette(colormap, count, &info);
  EXPECT_EQ(through_palette(image, palette), image);
}

// Every search starts afresh: colours of an earlier image are gone.
TEST(ExactColours, ALaterImageSeesNoColourOfAnEarlierOne) {
  unsigned char colormap[256][4];
  std::vector<Pixel> first;
  for (uint32_t i = 0; i < 200; ++i) first.push_back(distinct(i));
  ASSERT_EQ(count_colours(first, 256, colormap), 200);
  std::vector<Pixel> second;
  for (uint32_t i = 150; i < 350; ++i) second.push_back(distinct(i));
  ASSERT_EQ(count_colours(second, 256, colormap), 200);
  rwpng_info info{};
  std::vector<Pixel> palette = ordered_palette(colormap, 200, &info);
  EXPECT_EQ(palette.size(), 200u);
  EXPECT_EQ(through_palette(second, palette), second);
}

}  // namespace
}  // namespace tq
