// SPDX-License-Identifier: MIT
// The palette's alpha levels are levels the input has: an opaque image
// comes back opaque, without a tRNS chunk; a sprite of alpha 0 and 255
// keeps those two levels and no other; and the palette's colours are the
// network's own. Both programs, on generated images of too many colours to
// be kept exactly, at several palette sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "neuquant32/neuquant32.h"
#include "png_fixture.h"
#include "test_env.h"
#include "tonaq/entry.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Entry = std::array<uint8_t, 4>;  // red, green, blue, alpha

// ---- The images ----

uint16_t clamp8(int v) { return static_cast<uint16_t>(std::clamp(v, 0, 255)); }

// Smooth shading with a little grain, as in a crop of a photograph; alpha
// 255 when the colour type has alpha.
fixture::Image photograph(uint32_t width, uint32_t height, int colour_type,
                          uint32_t seed) {
  std::mt19937 random(seed);
  return fixture::make_image(
      {width, height, colour_type}, [&](uint32_t x, uint32_t y) {
        int grain = static_cast<int>(random() % 9) - 4;
        int r = static_cast<int>(40 + 180 * x / width) + grain;
        int g = static_cast<int>(200 - 150 * y / height) + grain;
        int b = static_cast<int>(60 + 90 * ((x + 2 * y) % 64) / 64) - grain;
        return fixture::Pixel{clamp8(r), clamp8(g), clamp8(b), 255};
      });
}

// Every sample random; alpha 255 when the colour type has alpha.
fixture::Image noise(uint32_t width, uint32_t height, int colour_type,
                     uint32_t seed) {
  std::mt19937 random(seed);
  return fixture::make_image(
      {width, height, colour_type}, [&](uint32_t, uint32_t) {
        return fixture::Pixel{clamp8(random() % 256), clamp8(random() % 256),
                              clamp8(random() % 256), 255};
      });
}

// A shaded disc on a ground of alpha 0: `level` inside the disc, `ring` on
// its outer edge, and random colours under alpha 0, as editors leave them.
fixture::Image sprite(uint32_t side, uint32_t seed, uint16_t level = 255,
                      uint16_t ring = 255) {
  std::mt19937 random(seed);
  return fixture::make_image({side, side, 6}, [&](uint32_t x, uint32_t y) {
    int dx = static_cast<int>(x) - static_cast<int>(side / 2);
    int dy = static_cast<int>(y) - static_cast<int>(side / 2);
    int r2 = dx * dx + dy * dy, edge = static_cast<int>(side * side / 8);
    fixture::Pixel ground{clamp8(random() % 256), clamp8(random() % 256),
                          clamp8(random() % 256), 0};
    if (r2 > edge) return ground;
    return fixture::Pixel{clamp8(x * 4), clamp8(y * 4), clamp8((x + y) * 2),
                          r2 > edge * 3 / 4 ? ring : level};
  });
}

// An RGB image whose ground is its colour key: alpha 0 there, 255 elsewhere,
// once the reader expands the key.
fixture::Image keyed_sprite(uint32_t side) {
  fixture::Image image =
      fixture::make_image({side, side, 2}, [&](uint32_t x, uint32_t y) {
        int dx = static_cast<int>(x) - static_cast<int>(side / 2);
        int dy = static_cast<int>(y) - static_cast<int>(side / 2);
        if (dx * dx + dy * dy > static_cast<int>(side * side / 8))
          return fixture::Pixel{0, 255, 0, 0};
        return fixture::Pixel{clamp8(x * 4), clamp8(y * 3),
                              clamp8(200 - (x + y)), 0};
      });
  return fixture::with_trns(image, {0, 0, 0, 255, 0, 0});
}

struct Case {
  const char* what;
  std::function<fixture::Image()> make;
};

const Case kCases[] = {
    {"opaque RGB noise 24x24", [] { return noise(24, 24, 2, 1); }},
    {"opaque RGBA noise 40x30", [] { return noise(40, 30, 6, 2); }},
    {"opaque RGBA photograph 50x50", [] { return photograph(50, 50, 6, 3); }},
    {"opaque RGB photograph 160x120",
     [] { return photograph(160, 120, 2, 4); }},
    {"sprite of alpha 0 and 255", [] { return sprite(64, 5); }},
    {"sprite of a colour key", [] { return keyed_sprite(60); }},
    {"three alpha levels", [] { return sprite(72, 6, 255, 128); }},
};

// ---- What the output must be ----

// Converts `png` with both programs in filter mode; both must succeed with
// the same bytes, which are returned.
Bytes convert(const Bytes& png, const std::vector<std::string>& args) {
  testenv::RunOptions options;
  options.stdin_data = testenv::as_string(png);
  testenv::Result single = testenv::run(testenv::tonaq_bin(), args, options);
  testenv::Result threaded =
      testenv::run(testenv::tonaq_mt_bin(), args, options);
  EXPECT_EQ(single.exit_code, 0) << single.err;
  EXPECT_EQ(threaded.exit_code, 0) << threaded.err;
  EXPECT_EQ(single.out, threaded.out) << "tonaq and tonaq-mt differ";
  return testenv::as_bytes(single.out);
}

std::vector<bool> levels_of(const Bytes& rgba) {
  std::vector<bool> levels(256, false);
  for (size_t i = 3; i < rgba.size(); i += 4) levels[rgba[i]] = true;
  return levels;
}

// The level of `levels` nearest to `alpha`, the more opaque of two.
uint8_t nearest_level(const std::vector<bool>& levels, int alpha) {
  int best = -1;
  for (int level = 0; level < 256; ++level)
    if (levels[level] &&
        (best < 0 || std::abs(level - alpha) <= std::abs(best - alpha)))
      best = level;
  return static_cast<uint8_t>(best);
}

// The palette the network trains on `rgba` with the program's defaults,
// each alpha moved to the input's nearest level, sorted.
std::vector<Entry> expected_palette(const Bytes& rgba, int colours) {
  static nq::Network net{};
  nq::network_init(&net, rgba.data(), static_cast<int64_t>(rgba.size()),
                   tq::kDefaultSampleFactor, colours);
  tq::MessageSink quiet;
  nq::learn(&net, 0, &quiet, tq::Progress{});
  nq::network_unbias(&net);
  std::vector<bool> levels = levels_of(rgba);
  std::vector<Entry> palette;
  for (int i = 0; i < colours; ++i) {
    const nq::neuron& n = net.neurons[i];
    palette.push_back(
        {static_cast<uint8_t>(n.red), static_cast<uint8_t>(n.green),
         static_cast<uint8_t>(n.blue), nearest_level(levels, n.alpha)});
  }
  std::sort(palette.begin(), palette.end());
  return palette;
}

// PLTE with tRNS's alphas (255 past its end), sorted.
std::vector<Entry> palette_of(const fixture::Image& out) {
  std::vector<Entry> palette;
  for (size_t k = 0; k < out.plte.size() / 3; ++k)
    palette.push_back({out.plte[3 * k], out.plte[3 * k + 1],
                       out.plte[3 * k + 2],
                       k < out.trns.size() ? out.trns[k] : uint8_t{255}});
  std::sort(palette.begin(), palette.end());
  return palette;
}

std::string describe(const Entry& e) {
  char text[32];
  snprintf(text, sizeof text, "(%d, %d, %d, %d)", e[0], e[1], e[2], e[3]);
  return text;
}

// "" when the sorted palettes are equal, else the first entries that
// differ.
std::string first_difference(const std::vector<Entry>& got,
                             const std::vector<Entry>& expected) {
  if (got.size() != expected.size())
    return std::to_string(got.size()) + " entries where " +
           std::to_string(expected.size()) + " were due";
  for (size_t k = 0; k < got.size(); ++k)
    if (got[k] != expected[k])
      return "sorted entry " + std::to_string(k) + ": " + describe(got[k]) +
             " where the network gives " + describe(expected[k]);
  return "";
}

class PaletteAlphaLevels : public testing::TestWithParam<Case> {};

TEST_P(PaletteAlphaLevels, ComeFromTheInputAndColoursFromTheNetwork) {
  const fixture::Image image = GetParam().make();
  const Bytes rgba = fixture::to_rgba8(image);
  const std::vector<bool> levels = levels_of(rgba);
  const bool opaque =
      std::count(levels.begin(), levels.end(), true) == 1 && levels[255];
  const Bytes png = fixture::encode(image);
  for (int colours : {256, 64, 16}) {
    SCOPED_TRACE("-n " + std::to_string(colours));
    std::string why;
    std::optional<fixture::Image> out =
        fixture::decode(convert(png, {"-n", std::to_string(colours)}), &why);
    ASSERT_TRUE(out) << why;
    const Bytes shown = fixture::to_rgba8(*out);
    ASSERT_EQ(shown.size(), rgba.size());
    size_t strays = 0;
    for (size_t i = 3; i < shown.size(); i += 4) strays += !levels[shown[i]];
    EXPECT_EQ(strays, 0u) << "pixels at alpha levels the input lacks";
    if (opaque) {
      EXPECT_FALSE(out->has_trns) << "an opaque input";
    }
    EXPECT_EQ(
        first_difference(palette_of(*out), expected_palette(rgba, colours)),
        "");
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, PaletteAlphaLevels, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.what;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

}  // namespace
