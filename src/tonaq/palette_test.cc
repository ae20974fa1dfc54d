#include "tonaq/palette.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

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
    int status = order_palette(colormap, colours, verbose, &info);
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
      ASSERT_EQ(remap[s], c.remap[s]);
      const png_color& entry = info.palette[remap[s]];
      EXPECT_EQ(entry.red, colormap[s][0]);
      EXPECT_EQ(entry.green, colormap[s][1]);
      EXPECT_EQ(entry.blue, colormap[s][2]);
      EXPECT_EQ(info.trans[remap[s]], colormap[s][3]);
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
  ASSERT_EQ(order_palette(colormap, 256, 0, &info), 0);
  EXPECT_EQ(info.num_trans, 255);
  std::vector<bool> used(256, false);
  for (int s = 0; s < 256; ++s) {
    ASSERT_GE(remap[s], 0);
    ASSERT_LT(remap[s], 256);
    EXPECT_FALSE(used[remap[s]]) << "index " << remap[s] << " given twice";
    used[remap[s]] = true;
  }
  for (int k = 0; k < info.num_trans; ++k) EXPECT_LT(info.trans[k], 255) << k;
  EXPECT_EQ(info.trans[255], 255);
}

}  // namespace
