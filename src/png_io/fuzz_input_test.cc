// SPDX-License-Identifier: MIT
#include "png_io/fuzz_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "png_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes repaired(const Bytes& png) {
  return fuzz_input::with_repaired_crcs(png.data(), png.size());
}

// A mutated chunk gets its CRC back, so the file reads again; a whole file
// and a chunk cut short are left as they are.
TEST(FuzzInput, RepairsTheCrcOfEveryWholeChunkOnly) {
  const Bytes png = fixture::encode(fixture::test_picture({6, 4}));
  EXPECT_EQ(repaired(png), png);

  // The CRC of IHDR (after the signature, its length, type and 13 bytes),
  // then that of the last IDAT (before IEND's 12 bytes).
  for (size_t crc_at : {size_t{8 + 8 + 13}, png.size() - 12 - 4}) {
    SCOPED_TRACE(crc_at);
    Bytes broken = png;
    broken[crc_at] ^= 0x01;
    std::string error;
    EXPECT_FALSE(fixture::decode(broken, &error));
    EXPECT_EQ(repaired(broken), png);
  }

  Bytes mutated = png;
  mutated[8 + 8 + 7] = 3;  // IHDR's height, 4 rows to 3: another image
  EXPECT_FALSE(fixture::decode(mutated));
  std::optional<fixture::Image> image = fixture::decode(repaired(mutated));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->height, 3u);

  const Bytes cut(png.begin(), png.end() - 6);  // IEND's CRC cut short
  EXPECT_EQ(repaired(cut), cut);
}

TEST(FuzzInput, PixelCountComesFromTheHeader) {
  const Bytes png = fixture::encode(fixture::test_picture({300, 200}));
  EXPECT_FALSE(fuzz_input::declares_more_pixels_than(png.data(), png.size(), 60000));
  EXPECT_TRUE(fuzz_input::declares_more_pixels_than(png.data(), png.size(), 59999));
  EXPECT_FALSE(fuzz_input::declares_more_pixels_than(png.data(), 23, 0));

  // Behind an ancillary chunk that libpng reads past, the header still counts.
  Bytes late(png.begin(), png.begin() + 8);
  const Bytes before = fixture::chunk("cLLI", Bytes(8, 0));
  late.insert(late.end(), before.begin(), before.end());
  late.insert(late.end(), png.begin() + 8, png.end());
  EXPECT_TRUE(fuzz_input::declares_more_pixels_than(late.data(), late.size(), 59999));
  EXPECT_FALSE(fuzz_input::declares_more_pixels_than(late.data(), late.size(), 60000));
}

}  // namespace
