// map_row with every network kernel gives the literal map_row's indices
// for every pixel of trained images, palettes of 1 to 256 colours.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "neuquant32/neuquant32.h"
#include "tonaq/palette.h"
#include "tonaq/palette_literal.h"

namespace tq {
namespace {

TEST(MapRowKernels, EveryKernelGivesTheLiteralIndices) {
  const int original = nq::neuquant_selected_kernel();
  std::mt19937 random(5);
  for (int round = 0; round < 40; ++round) {
    const uint32_t width = 1 + random() % 97, height = 1 + random() % 40;
    const int colours = round % 5 == 0 ? 1 + static_cast<int>(random() % 4)
                                       : 1 + static_cast<int>(random() % 256);
    // Smooth colour and alpha ramps with noise, or few distinct colours.
    std::vector<unsigned char> pixels(size_t{width} * height * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
      size_t x = (i / 4) % width, y = i / 4 / width;
      int ramp = static_cast<int>((x * 255 / width + y * (i % 4 + 1)) % 256);
      pixels[i] = static_cast<unsigned char>(
          round % 3 == 0 ? (random() % 3) * 120 : ramp ^ (random() % 8));
    }
    nq::network_init(pixels.data(), static_cast<int64_t>(pixels.size()), 1,
                     colours);
    nq::learn(0);
    nq::network_unbias();
    unsigned char colormap[256][4];
    nq::network_palette(colormap);
    nq::build_search_index();
    rwpng_info info{};
    ASSERT_EQ(order_palette(colormap, colours, 0, &info), 0);

    std::vector<unsigned char> want(width), got(width);
    for (int id = 0; id < 32; ++id) {
      if (nq::neuquant_select_kernel(id) != 0) continue;
      for (uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = &pixels[size_t{width} * y * 4];
        literal_map_row(row, width, want.data());
        map_row(row, width, got.data());
        ASSERT_EQ(want, got) << "kernel " << id << " round " << round
                             << " row " << y << ", " << colours << " colours";
      }
    }
  }
  nq::neuquant_select_kernel(original);
}

}  // namespace
}  // namespace tq
