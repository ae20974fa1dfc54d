// SPDX-License-Identifier: MIT
#include "tonaq/palette.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "network_fixture.h"
#include "neuquant32/neuquant32.h"

namespace tq {
namespace {

// The ordering under test and the network it maps through; 512 KiB, so not
// on the stack.
Palette palette;
nq::Network& net = nqtest::network();

// order_palette on the palette above, its lines on standard error.
int order(const unsigned char colormap[256][4], int colours, int verbose,
          rwpng_info* info) {
  MessageSink standard_error;
  return order_palette(&palette, colormap, colours, verbose, &standard_error,
                       info);
}

struct OrderCase {
  const char* what;
  std::vector<int> alphas;  // alpha of colormap entry s, in map_index order
  std::vector<int> remap;   // expected palette index of each entry
  const char* verbose_err;  // expected stderr with verbose on
};

const char kRemapping[] =
    "  remapping colormap to eliminate opaque tRNS-chunk entries...";

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.what; }

class OrderPaletteTest : public testing::TestWithParam<OrderCase> {};

// A colormap whose colours tell the entries apart.
void fill_colormap(const std::vector<int>& alphas,
                   unsigned char colormap[256][4]) {
  memset(colormap, 0, 256 * 4);
  for (size_t s = 0; s < alphas.size(); ++s) {
    colormap[s][0] = static_cast<unsigned char>(s);
    colormap[s][1] = static_cast<unsigned char>(255 - s);
    colormap[s][2] = static_cast<unsigned char>(s * 7);
    colormap[s][3] = static_cast<unsigned char>(alphas[s]);
  }
}

TEST_P(OrderPaletteTest, OrdersTranslucentFirst) {
  const OrderCase& c = GetParam();
  const int colours = static_cast<int>(c.alphas.size());
  unsigned char colormap[256][4];
  fill_colormap(c.alphas, colormap);

  for (int verbose : {0, 1}) {
    SCOPED_TRACE(verbose);
    rwpng_info info;
    memset(&info, 0xAB, sizeof info);  // every field stale
    testing::internal::CaptureStderr();
    int status = order(colormap, colours, verbose, &info);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(err, verbose ? std::string(kRemapping) + c.verbose_err : "");

    int translucent = 0;
    for (int a : c.alphas) translucent += a != 255;
    EXPECT_EQ(info.num_palette, colours);
    EXPECT_EQ(info.num_trans, translucent);
    EXPECT_EQ(info.sample_depth, 8);
    for (int s = 0; s < colours; ++s) {
      SCOPED_TRACE(s);
      ASSERT_EQ(palette.remap[s], c.remap[s]);
      const png_color& entry = info.palette[palette.remap[s]];
      EXPECT_EQ(entry.red, colormap[s][0]);
      EXPECT_EQ(entry.green, colormap[s][1]);
      EXPECT_EQ(entry.blue, colormap[s][2]);
      EXPECT_EQ(info.trans[palette.remap[s]], colormap[s][3]);
    }
    // Entries past the palette are not the ordering's business.
    for (int k = colours; k < 256; ++k) {
      EXPECT_EQ(info.palette[k].red, 0xAB);
      EXPECT_EQ(info.trans[k], 0xAB);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderPaletteTest,
    testing::Values(
        OrderCase{"all opaque: reverse order", {255, 255, 255, 255},
                  {3, 2, 1, 0}, "0 entries left\n"},
        OrderCase{"all translucent: identity", {0, 128, 254, 1},
                  {0, 1, 2, 3}, "4 entries left\n"},
        OrderCase{"one translucent takes index 0", {255, 255, 40, 255},
                  {3, 2, 0, 1}, "1 entry left\n"},
        OrderCase{"254 is translucent, only 255 opaque", {255, 254},
                  {1, 0}, "1 entry left\n"},
        OrderCase{"mixed", {255, 10, 255, 254, 0, 255},
                  {5, 0, 4, 1, 2, 3}, "3 entries left\n"},
        OrderCase{"one opaque colour", {255}, {0}, "0 entries left\n"},
        OrderCase{"one translucent colour", {0}, {0}, "1 entry left\n"},
        OrderCase{"two translucent", {7, 255, 8}, {0, 2, 1},
                  "2 entries left\n"}),
    [](const testing::TestParamInfo<OrderCase>& info) {
      return "case" + std::to_string(info.index);
    });

TEST(OrderPalette, FullPaletteIsAPermutationWithTransLeading) {
  std::vector<int> alphas(256);
  for (int s = 0; s < 256; ++s) alphas[s] = (s * 37) % 256;  // 255 once
  unsigned char colormap[256][4];
  fill_colormap(alphas, colormap);
  rwpng_info info = {};
  ASSERT_EQ(order(colormap, 256, 0, &info), 0);
  EXPECT_EQ(info.num_trans, 255);
  std::vector<bool> used(256, false);
  for (int s = 0; s < 256; ++s) {
    ASSERT_GE(palette.remap[s], 0);
    ASSERT_LT(palette.remap[s], 256);
    EXPECT_FALSE(used[palette.remap[s]])
        << "index " << palette.remap[s] << " given twice";
    used[palette.remap[s]] = true;
  }
  for (int k = 0; k < info.num_trans; ++k) EXPECT_LT(info.trans[k], 255) << k;
  EXPECT_EQ(info.trans[255], 255);
}

// The check that the two index counters meet cannot fail: whatever the
// size and however many colours are translucent, ordering succeeds quietly.
TEST(OrderPalette, ConsistencyCheckNeverFires) {
  for (int colours : {1, 2, 3, 17, 255, 256}) {
    for (int translucent : {0, 1, colours / 2, colours - 1, colours}) {
      SCOPED_TRACE(std::to_string(colours) + " colours, " +
                   std::to_string(translucent) + " translucent");
      std::vector<int> alphas(colours, 255);
      // Translucent ones taken from both ends of the colormap in turn.
      for (int k = 0; k < translucent; ++k)
        alphas[k % 2 == 0 ? k / 2 : colours - 1 - k / 2] = k % 255;
      unsigned char colormap[256][4];
      fill_colormap(alphas, colormap);
      rwpng_info info = {};
      testing::internal::CaptureStderr();
      EXPECT_EQ(order(colormap, colours, 0, &info), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(info.num_trans, translucent);
    }
  }
}

// Sets up a trained network from (red, green, blue, alpha) colours in
// training order, with its colormap and palette ordering.
void set_network(const std::vector<std::vector<int>>& colours,
                 rwpng_info* info) {
  net.palette_size = static_cast<int32_t>(colours.size());
  unsigned char colormap[256][4] = {};
  for (size_t i = 0; i < colours.size(); ++i) {
    const std::vector<int>& c = colours[i];
    net.neurons[i] = {c[3], c[2], c[1], c[0], static_cast<int32_t>(i)};
    for (int k = 0; k < 4; ++k) colormap[i][k] = static_cast<unsigned char>(c[k]);
  }
  nq::build_search_index(&net);
  ASSERT_EQ(order(colormap, net.palette_size, 0, info), 0);
}

std::vector<unsigned char> map_pixels(const std::vector<unsigned char>& rgba) {
  std::vector<unsigned char> indices(rgba.size() / 4, 0xEE);
  map_row(&palette, net, rgba.data(), static_cast<uint32_t>(indices.size()),
          indices.data());
  return indices;
}

TEST(MapRow, GoesThroughTheOrderingToPaletteIndices) {
  // Both colours are opaque, so the ordering reverses them: the network's
  // answer 0 is palette index 1 and the other way round.
  rwpng_info info = {};
  set_network({{0, 100, 0, 255}, {20, 100, 0, 255}}, &info);
  EXPECT_EQ(map_pixels({10, 100, 0, 255,     // as near to both: 0 first
                        10, 101, 0, 255,     // search starts at 1
                        0, 100, 0, 255,      // exactly colour 0
                        25, 90, 0, 255}),    // nearest colour 1
            (std::vector<unsigned char>{1, 0, 1, 0}));
}

TEST(MapRow, TranslucentColourKeepsItsLowIndex) {
  rwpng_info info = {};
  set_network({{255, 255, 255, 255}, {0, 0, 0, 0}, {200, 0, 0, 255}}, &info);
  ASSERT_EQ(info.num_trans, 1);
  EXPECT_EQ(map_pixels({0, 0, 0, 0, 250, 250, 250, 255, 190, 10, 0, 255,
                        5, 5, 5, 10}),
            (std::vector<unsigned char>{0, 2, 1, 0}));
}

TEST(MapRow, OneColourGivesIndexZeroEverywhere) {
  rwpng_info info = {};
  set_network({{90, 90, 90, 255}}, &info);
  EXPECT_EQ(map_pixels({0, 0, 255, 0, 255, 0, 255, 255, 17, 0, 255, 17,
                        200, 0, 255, 200}),
            std::vector<unsigned char>(4, 0));
}

// map_row remembers answers between pixels and rows; each new ordering
// must forget them. Two networks that give one row opposite indices, taken
// in turn: a remembered answer from the other network shows at once. The
// row starts with the colours whose four bytes read as the integers 0 and 1
// and repeats colours both in runs and apart.
TEST(MapRow, AnswersFollowTheLatestOrdering) {
  const std::vector<unsigned char> row = {0, 0, 0, 0,  1, 0, 0, 0,
                                          200, 200, 200, 255,  0, 0, 0, 0,
                                          200, 200, 200, 255,  200, 200, 200, 255,
                                          1, 0, 0, 0,  1, 0, 0, 0};
  // Opaque black and white: the ordering reverses them.
  const std::vector<std::vector<int>> opaque = {{0, 0, 0, 255}, {255, 255, 255, 255}};
  const std::vector<unsigned char> opaque_indices = {1, 1, 0, 1, 0, 0, 1, 1};
  // Opaque white and clear black: the clear colour comes first.
  const std::vector<std::vector<int>> clear = {{255, 255, 255, 255}, {0, 0, 0, 0}};
  const std::vector<unsigned char> clear_indices = {0, 0, 1, 0, 1, 1, 0, 0};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    rwpng_info info = {};
    set_network(opaque, &info);
    EXPECT_EQ(map_pixels(row), opaque_indices);
    EXPECT_EQ(map_pixels(row), opaque_indices);  // now from memory
    set_network(clear, &info);
    EXPECT_EQ(map_pixels(row), clear_indices);
    EXPECT_EQ(map_pixels(row), clear_indices);
  }
}

// An answer remembered under one ordering and not asked for again is not
// taken back many orderings later, however many: 600 dark colours mapped
// once under a network that gives them opaque black, then one each after
// 1, 2, ..., 600 more orderings of a network that gives them clear black.
TEST(MapRow, AnAnswerNotAskedForAgainIsForgottenAfterAnyNumberOfOrderings) {
  const std::vector<std::vector<int>> opaque = {{0, 0, 0, 255}, {255, 255, 255, 255}};
  const std::vector<std::vector<int>> clear = {{255, 255, 255, 255}, {0, 0, 0, 0}};
  std::vector<unsigned char> dark;
  for (int k = 0; k < 600; ++k)
    dark.insert(dark.end(), {static_cast<unsigned char>(k % 64),
                             static_cast<unsigned char>(k / 64), 0, 255});
  rwpng_info info = {};
  set_network(opaque, &info);
  ASSERT_EQ(map_pixels(dark), std::vector<unsigned char>(600, 1));
  for (int k = 0; k < 600; ++k) {
    set_network(clear, &info);
    std::vector<unsigned char> pixel(dark.begin() + 4 * k, dark.begin() + 4 * k + 4);
    ASSERT_EQ(map_pixels(pixel), std::vector<unsigned char>{0})
        << "after " << k + 1 << " orderings";
  }
}

TEST(MapRow, EveryIndexIsInsideThePalette) {
  for (int colours : {2, 7, 256}) {
    SCOPED_TRACE(colours);
    std::vector<std::vector<int>> network;
    for (int i = 0; i < colours; ++i)
      network.push_back({(i * 53) % 256, (i * 97) % 256, (i * 31) % 256,
                         i % 3 ? 255 : (i * 11) % 255});
    rwpng_info info = {};
    set_network(network, &info);
    std::vector<unsigned char> row;
    for (int p = 0; p < 1000; ++p)
      for (int k = 0; k < 4; ++k)
        row.push_back(static_cast<unsigned char>((p * (k + 3) * 41) % 256));
    for (unsigned char index : map_pixels(row)) ASSERT_LT(index, info.num_palette);
  }
}

// An invisible pixel that the search gives a visible entry takes the first
// fully transparent entry instead; everything else keeps the search's
// answer. The network, in training order: opaque white, faint red, clear
// black, faint grey, clear grey; so the palette is faint red 0, clear black
// 1, faint grey 2, clear grey 3, white 4.
TEST(MapRow, InvisiblePixelsStayInvisible) {
  rwpng_info info = {};
  set_network({{255, 255, 255, 255}, {200, 0, 0, 40}, {0, 0, 0, 0},
               {90, 90, 90, 6}, {120, 120, 120, 0}},
              &info);
  ASSERT_EQ(info.num_trans, 4);
  struct Case {
    std::vector<unsigned char> pixel;
    unsigned char index;
  };
  const Case cases[] = {
      {{200, 0, 0, 0}, 1},        // nearest faint red: clear black instead
      {{250, 250, 250, 0}, 1},    // nearest white
      {{90, 90, 90, 0}, 1},       // nearest faint grey, alpha 6
      {{120, 120, 120, 0}, 3},    // a clear entry already: kept
      {{200, 0, 0, 1}, 0},        // alpha 1 is visible: faint red
      {{90, 90, 90, 6}, 2},
      {{250, 250, 250, 255}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pixel));
    EXPECT_EQ(map_pixels(c.pixel), std::vector<unsigned char>{c.index});
  }
  // And in one row, through what map_row remembers.
  std::vector<unsigned char> row, expected;
  for (int pass = 0; pass < 3; ++pass)
    for (const Case& c : cases) {
      row.insert(row.end(), c.pixel.begin(), c.pixel.end());
      expected.push_back(c.index);
    }
  EXPECT_EQ(map_pixels(row), expected);
}

// The first clear entry is found wherever it stands among the translucent
// ones, the last or the only one included: in each network below an
// invisible pixel nearest opaque white must take it.
TEST(MapRow, TheClearEntryMayBeTheLastOrOnlyTranslucentOne) {
  struct Case {
    const char* what;
    std::vector<std::vector<int>> network;  // in training order
    unsigned char clear_index;
  };
  const Case cases[] = {
      {"the only translucent entry", {{255, 255, 255, 255}, {0, 0, 0, 0}}, 0},
      {"after a faint one",
       {{255, 255, 255, 255}, {200, 0, 0, 40}, {0, 0, 0, 0}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rwpng_info info = {};
    set_network(c.network, &info);
    ASSERT_EQ(info.num_trans, c.clear_index + 1);
    ASSERT_EQ(info.trans[c.clear_index], 0);
    EXPECT_EQ(map_pixels({250, 250, 250, 0}),
              std::vector<unsigned char>{c.clear_index});
  }
}

// Without a fully transparent entry every pixel keeps the search's answer,
// invisible ones included.
TEST(MapRow, WithoutAClearEntryEveryIndexIsTheSearchs) {
  rwpng_info info = {};
  set_network({{255, 255, 255, 255}, {200, 0, 0, 40}, {90, 90, 90, 6}}, &info);
  EXPECT_EQ(map_pixels({200, 0, 0, 0, 250, 250, 250, 0, 90, 90, 90, 0, 0, 0, 0, 0}),
            (std::vector<unsigned char>{0, 2, 1, 0}));
}

}  // namespace
}  // namespace tq
