// SPDX-License-Identifier: MIT
#include "png_io/chunk_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A 1 x 1 RGBA header as every such PNG carries it.
const png_byte kRgbaIhdr[25] = {0, 0, 0, 13,   'I',  'H',  'D', 'R', 0,
                                0, 0, 1, 0,    0,    0,    1,   8,   6,
                                0, 0, 0, 0x1f, 0x15, 0xc4, 0x89};

TEST(ChunkBytes, CrcsAreThoseOfRealChunks) {
  EXPECT_EQ(rwpng_chunk_crc("IEND", nullptr, 0), 0xae426082u);
  // The 13 data bytes start at offset 8, after length and type; the expected value is the array's
  // last four bytes read big-endian.
  EXPECT_EQ(rwpng_chunk_crc("IHDR", kRgbaIhdr + 8, 13), 0x1f15c489u);
  EXPECT_TRUE(rwpng_crc_matches(0x1f15c489u, kRgbaIhdr + 21));
  png_byte flipped[4];
  memcpy(flipped, kRgbaIhdr + 21, 4);
  // A single changed bit, 0x89 to 0x88 in the last byte, must be enough to fail the match.
  flipped[3] ^= 1;
  EXPECT_FALSE(rwpng_crc_matches(0x1f15c489u, flipped));
  EXPECT_EQ(png_sig_cmp(kRwpngSignature, 0, 8), 0);
}

TEST(ChunkBytes, HeaderAndCrcWrittenInPlaceMakeTheChunk) {
  png_byte chunk[25];
  // 0xee occurs nowhere in kRgbaIhdr, so a byte the helpers leave unwritten fails the comparison.
  memset(chunk, 0xee, sizeof chunk);
  rwpng_put_chunk_header(chunk, 13, "IHDR");
  memcpy(chunk + 8, kRgbaIhdr + 8, 13);
  rwpng_put_chunk_crc(chunk, 13);
  EXPECT_EQ(0, memcmp(chunk, kRgbaIhdr, sizeof chunk));

  png_byte iend[12];
  rwpng_put_chunk_header(iend, 0, "IEND");
  // With no data the CRC goes straight after the header, at offset 8.
  rwpng_put_chunk_crc(iend, 0);
  const png_byte kIend[12] = {0,   0,   0,    0,    'I',  'E',
                              'N', 'D', 0xae, 0x42, 0x60, 0x82};
  EXPECT_EQ(0, memcmp(iend, kIend, sizeof iend));
}

// A source over numbered bytes that counts what it hands out.
struct CountingSource {
  // Doubles as the value of the next byte handed out, modulo 256.
  size_t position = 0;
  size_t reads = 0;
  size_t largest_read = 0;
};

void read_counted(void* state, png_structp, png_bytep out, size_t n) {
  CountingSource* s = static_cast<CountingSource*>(state);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<png_byte>(s->position + i);
  s->position += n;
  ++s->reads;
  if (n > s->largest_read) s->largest_read = n;
}

TEST(ChunkBytes, SkipReadsExactlyTheBytesInBoundedPieces) {
  // The sizes lie on and beside multiples of 4096; zero must cause no read at all.
  for (uint64_t n : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 8193u, 65537u}) {
    CountingSource source;
    // A null png_ptr will do here because read_counted ignores it.
    rwpng_skip_bytes(nullptr, read_counted, &source, n);
    EXPECT_EQ(source.position, n) << n;
    // The division rounds up: 4097 bytes give 8192 / 4096 = 2 reads.
    EXPECT_EQ(source.reads, (n + 4095) / 4096) << n;
    EXPECT_LE(source.largest_read, 4096u) << n;
  }
}

}  // namespace
