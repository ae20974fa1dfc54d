// SPDX-License-Identifier: MIT
// An image of more than 2^29 pixels (its RGBA buffer passes 2^31 bytes)
// converts with every pixel in its place. The input is written and the
// output checked row by row, so this process stays small; the program
// itself needs about 4 bytes per pixel. Labelled `huge`: a quick local run
// skips it with `ctest -LE huge`.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

const uint32_t kSide = 23200;  // 538,240,000 pixels
static_assert(uint64_t{kSide} * kSide >= uint64_t{1} << 29);

// Squares of 128 pixels, black and white: each row differs from the rows
// a wrong 32-bit offset would land on.
bool is_white(uint32_t x, uint32_t y) { return ((x >> 7) + (y >> 7)) % 2 == 1; }

// One dark grey pixel in the last row, in a black square, makes a third
// colour: only a count that reaches the end of the image sees it, and then
// the two-colour palette comes from the network, not from the colours kept.
const uint32_t kGreyX = 133, kGreyY = kSide - 1;
static_assert(((kGreyX >> 7) + (kGreyY >> 7)) % 2 == 0, "in a black square");

void write_all(FILE* f, const std::vector<uint8_t>& bytes) {
  if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    throw std::runtime_error("short write");
}

// Writes the 2-bit grey test image, deflating one row at a time.
void write_huge_input(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // 2-bit grey, not interlaced.
  write_all(f, fixture::png_of({fixture::ihdr_chunk(kSide, kSide, 2, 0)}));

  z_stream z = {};
  ASSERT_EQ(deflateInit(&z, 6), Z_OK);
  const size_t row_bytes = 1 + (2 * size_t{kSide} + 7) / 8;
  std::vector<uint8_t> row(row_bytes), idat(1 << 20);
  for (uint32_t y = 0; y <= kSide; ++y) {
    bool last = y == kSide;
    if (!last) {
      std::fill(row.begin(), row.end(), 0);
      for (uint32_t x = 0; x < kSide; ++x) {
        unsigned level = x == kGreyX && y == kGreyY ? 1 : is_white(x, y) ? 3 : 0;
        row[1 + x / 4] |= static_cast<uint8_t>(level << (6 - 2 * (x % 4)));
      }
    }
    z.next_in = row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int result;
    do {
      z.next_out = idat.data();
      z.avail_out = static_cast<uInt>(idat.size());
      result = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      size_t produced = idat.size() - z.avail_out;
      if (produced > 0)
        write_all(f, fixture::chunk("IDAT", std::vector<uint8_t>(
                                                idat.begin(), idat.begin() + produced)));
    } while (z.avail_out == 0 || (last && result != Z_STREAM_END));
  }
  deflateEnd(&z);
  write_all(f, fixture::chunk("IEND", {}));
  ASSERT_EQ(fclose(f), 0);
}

struct Checked {
  std::string problem;  // empty when every pixel is right
  uint64_t rows = 0;
};

// Decodes the output palette PNG row by row with the test fixture and
// checks every index: black squares (and the grey pixel) take the dark
// entry, white squares the light one.
Checked check_output(const std::string& path) {
  Checked checked;
  int dark = -1, light = -1;
  auto check_row = [&](const fixture::Image& header, uint32_t y,
                       const std::vector<uint16_t>& indices) {
    if (!checked.problem.empty()) return;
    if (y == 0) {
      const std::vector<uint8_t>& plte = header.plte;
      if (header.width != kSide || header.height != kSide ||
          header.bit_depth != 8 || header.colour_type != 3) {
        checked.problem = "unexpected header";
        return;
      }
      if (plte.size() != 6) {
        checked.problem = "not two colours";
        return;
      }
      // The two entries, told apart by brightness.
      dark = plte[0] + plte[1] + plte[2] < plte[3] + plte[4] + plte[5] ? 0 : 1;
      light = 1 - dark;
      if (plte[3 * dark] + plte[3 * dark + 1] + plte[3 * dark + 2] > 3 * 32 ||
          plte[3 * light] + plte[3 * light + 1] + plte[3 * light + 2] < 3 * 223) {
        checked.problem = "palette not black and white";
        return;
      }
    }
    for (uint32_t x = 0; x < kSide; ++x) {
      if (indices[x] != (is_white(x, y) ? light : dark)) {
        checked.problem =
            "wrong index at " + std::to_string(x) + ", " + std::to_string(y);
        return;
      }
    }
    ++checked.rows;
  };
  std::string error;
  if (!fixture::decode_rows(fixture::read_file(path), check_row, &error))
    checked.problem = error;
  if (checked.problem.empty() && checked.rows != kSide) checked.problem = "rows missing";
  return checked;
}

TEST(HugeImage, MoreThan2To29PixelsConvertsExactly) {
  std::string dir = testenv::make_temp_dir();
  write_huge_input(dir + "/huge.png");
  testenv::RunOptions options;
  options.cwd = dir;
  // A minute or so here; well within the test's own TIMEOUT.
  options.time_limit_seconds = 900;
  testenv::Result r =
      testenv::run(testenv::tonaq_bin(), {"-v", "-n", "2", "huge.png"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("  quantizing: huge.png \n"
                        "beginning 1D learning: initial radius=32\n", 0), 0u)
      << "the network was not trained:\n" << r.err;
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  std::cout << "conversion: peak memory " << usage.ru_maxrss / 1024 << " MiB, cpu "
            << usage.ru_utime.tv_sec + usage.ru_stime.tv_sec << " s\n";
  EXPECT_EQ(testenv::list_dir(dir), (std::vector<std::string>{"huge-kv8.png", "huge.png"}));

  Checked checked = check_output(dir + "/huge-kv8.png");
  EXPECT_EQ(checked.problem, "") << "after " << checked.rows << " rows";
}

}  // namespace
