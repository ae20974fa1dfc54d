// SPDX-License-Identifier: MIT
#include "neuquant32/alpha_levels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nq {
namespace {

// Goes straight to the table from a list of levels, with no pixels involved. Each level indexes
// present, so it must lie in 0 to 255; duplicates collapse and an empty list marks nothing.
AlphaLevels levels_of(const std::vector<int>& present_levels) {
  bool present[256] = {};
  for (int level : present_levels) present[level] = true;
  return alpha_levels_from(present);
}

struct NearestCase {
  const char* what;
  std::vector<int> levels;
  // (alpha, the level it goes to) for a few alphas; `every` = the level
  // for every alpha instead, when not -1.
  std::vector<std::pair<int, int>> moves;
  int every = -1;
};

// GoogleTest finds this by argument-dependent lookup and prints the description when a case fails.
void PrintTo(const NearestCase& c, std::ostream* os) { *os << c.what; }

class NearestLevel : public testing::TestWithParam<NearestCase> {};

TEST_P(NearestLevel, GoesToTheNearestLevelAndTiesToTheMoreOpaque) {
  const NearestCase& c = GetParam();
  AlphaLevels levels = levels_of(c.levels);
  for (int a = 0; a < 256; ++a) {
    bool listed = false;
    for (int level : c.levels) listed = listed || level == a;
    // Compared for all 256 alphas, so a stray level fails just as a missing one does.
    EXPECT_EQ(levels.present[a], listed) << a;
    // A level of the image stays where it is.
    if (listed) {
      EXPECT_EQ(levels.nearest[a], a);
    }
    if (c.every >= 0) {
      EXPECT_EQ(levels.nearest[a], c.every) << a;
    }
  }
  for (auto [alpha, level] : c.moves)
    EXPECT_EQ(levels.nearest[alpha], level) << "alpha " << alpha;
}

// The moves sit on both sides of each midpoint. Between 0 and 255, alpha 127 is 127 from 0 and 128
// from 255, so it goes down, and 128 goes up. Between 10 and 20, alpha 15 is 5 from both and goes
// to 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, NearestLevel,
    testing::Values(NearestCase{"opaque image: all 255", {255}, {}, 255},
                    NearestCase{"one level below 255: all of it", {90}, {}, 90},
                    NearestCase{"0 and 255: the nearer of the two",
                                {0, 255},
                                {{1, 0}, {127, 0}, {128, 255}, {254, 255}}},
                    NearestCase{
                        "a tie goes to the more opaque",
                        {10, 20},
                        {{0, 10}, {14, 10}, {15, 20}, {16, 20}, {255, 20}}},
                    NearestCase{"three levels, a tie at 64",
                                {0, 128, 255},
                                {{63, 0}, {64, 128}, {191, 128}, {192, 255}}},
                    NearestCase{"neighbouring levels",
                                {100, 101, 103},
                                {{99, 100}, {102, 103}, {104, 103}}}),
    [](const testing::TestParamInfo<NearestCase>& info) {
      // Test names may hold only letters, digits and underscores, which rules out the
      // descriptions, so the index names the case.
      return "case" + std::to_string(info.index);
    });

TEST(NearestLevel, AnImageWithEveryLevelKeepsEveryAlpha) {
  std::vector<int> all;
  for (int a = 0; a < 256; ++a) all.push_back(a);
  AlphaLevels levels = levels_of(all);
  for (int a = 0; a < 256; ++a) EXPECT_EQ(levels.nearest[a], a);
}

// With nothing marked, both scans keep -1 and the pick stays at the alpha itself.
TEST(NearestLevel, NoLevelsLeaveEveryAlpha) {
  AlphaLevels levels = levels_of({});
  for (int a = 0; a < 256; ++a) EXPECT_EQ(levels.nearest[a], a);
}

// Only the fourth byte of each pixel counts, up to the length given.
TEST(AlphaLevelsOf, ReadsTheAlphaOfEveryPixelAndNothingElse) {
  const std::vector<unsigned char> pixels = {
      1,  2,  3,  200,  // colour bytes that are no levels
      40, 50, 60, 0,    //
      70, 80, 90, 200,  //
      7,  8,  9,  255,  //
      0,  0,  0,  77};  // past the length: not counted
  // 16 bytes cover four of the five pixels, so the 77 at index 19 stays unread.
  AlphaLevels levels = alpha_levels_of(pixels.data(), 16);
  for (int a = 0; a < 256; ++a)
    EXPECT_EQ(levels.present[a], a == 0 || a == 200 || a == 255) << a;
  // 77 is 77 from 0 and 123 from 200; had the fifth pixel counted, it would stay 77.
  EXPECT_EQ(levels.nearest[77], 0);
  EXPECT_EQ(levels.nearest[100], 200);
  // 228 is 28 from 200 but 27 from 255; for 227 the distances swap.
  EXPECT_EQ(levels.nearest[228], 255);
  EXPECT_EQ(levels.nearest[227], 200);
}

}  // namespace
}  // namespace nq
