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

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void write_all(FILE* f, const std::vector<uint8_t>& bytes) {
  if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    throw std::runtime_error("short write");
}

// Writes the 2-bit grey test image, deflating one row at a time.
void write_huge_input(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::vector<uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  write_all(f, signature);
  std::vector<uint8_t> ihdr;
  put32(&ihdr, kSide);
  put32(&ihdr, kSide);
  ihdr.insert(ihdr.end(), {2, 0, 0, 0, 0});  // 2-bit grey, not interlaced
  write_all(f, fixture::chunk("IHDR", ihdr));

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

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes one row's filter (one byte per pixel) against the previous row.
void unfilter(uint8_t type, uint8_t* row, const uint8_t* prior, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t left = i > 0 ? row[i - 1] : 0;
    uint8_t up = prior[i];
    uint8_t corner = i > 0 ? prior[i - 1] : 0;
    switch (type) {
      case 1: row[i] += left; break;
      case 2: row[i] += up; break;
      case 3: row[i] += static_cast<uint8_t>((left + up) / 2); break;
      case 4: row[i] += paeth(left, up, corner); break;
      default: break;
    }
  }
}

struct Checked {
  std::string problem;  // empty when every pixel is right
  uint64_t rows = 0;
};

// Reads the output palette PNG chunk by chunk and checks every index:
// black squares (and the grey pixel) take the dark entry, white squares
// the light one.
Checked check_output(const std::string& path) {
  Checked checked;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {"no output"};
  uint8_t head[8];
  if (fread(head, 1, 8, f) != 8) return {"no signature"};
  z_stream z = {};
  inflateInit(&z);
  std::vector<uint8_t> row(kSide + 1), prior(kSide + 1, 0);
  size_t filled = 0;
  int dark = -1, light = -1;
  std::vector<uint8_t> data;
  for (;;) {
    uint8_t header[8];
    if (fread(header, 1, 8, f) != 8) { checked.problem = "truncated"; break; }
    uint32_t length = get32(header);
    std::string type(reinterpret_cast<char*>(header + 4), 4);
    data.resize(length + 4);
    if (fread(data.data(), 1, data.size(), f) != data.size()) {
      checked.problem = "truncated chunk";
      break;
    }
    if (type == "IHDR") {
      if (get32(&data[0]) != kSide || get32(&data[4]) != kSide || data[8] != 8 ||
          data[9] != 3 || data[12] != 0)
        checked.problem = "unexpected header";
    } else if (type == "PLTE") {
      if (length != 6) { checked.problem = "not two colours"; break; }
      // The two entries, told apart by brightness.
      dark = data[0] + data[1] + data[2] < data[3] + data[4] + data[5] ? 0 : 1;
      light = 1 - dark;
      int dark_sum = data[3 * dark] + data[3 * dark + 1] + data[3 * dark + 2];
      int light_sum = data[3 * light] + data[3 * light + 1] + data[3 * light + 2];
      if (dark_sum > 3 * 32 || light_sum < 3 * 223)
        checked.problem = "palette not black and white";
    } else if (type == "IDAT") {
      z.next_in = data.data();
      z.avail_in = length;
      while (z.avail_in > 0 && checked.problem.empty()) {
        z.next_out = row.data() + filled;
        z.avail_out = static_cast<uInt>(row.size() - filled);
        int result = inflate(&z, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
          checked.problem = "bad zlib data";
          break;
        }
        filled = row.size() - z.avail_out;
        if (filled < row.size()) {
          if (result == Z_STREAM_END) break;
          continue;
        }
        filled = 0;
        uint32_t y = static_cast<uint32_t>(checked.rows);
        if (y >= kSide) { checked.problem = "too many rows"; break; }
        unfilter(row[0], row.data() + 1, prior.data() + 1, kSide);
        for (uint32_t x = 0; x < kSide; ++x) {
          if (row[1 + x] != (is_white(x, y) ? light : dark)) {
            checked.problem =
                "wrong index at " + std::to_string(x) + ", " + std::to_string(y);
            break;
          }
        }
        std::swap(row, prior);
        ++checked.rows;
      }
    } else if (type == "IEND") {
      break;
    }
    if (!checked.problem.empty()) break;
  }
  inflateEnd(&z);
  fclose(f);
  if (checked.problem.empty() && checked.rows != kSide) checked.problem = "rows missing";
  return checked;
}

TEST(HugeImage, MoreThan2To29PixelsConvertsExactly) {
  std::string dir = testenv::make_temp_dir();
  write_huge_input(dir + "/huge.png");
  testenv::RunOptions options;
  options.cwd = dir;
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
