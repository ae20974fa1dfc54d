// SPDX-License-Identifier: MIT
// What the fuzz targets (png_io_fuzz, run_fuzz) do to an input before the
// program reads it: skip sizes too large to fuzz, and optionally give every
// chunk its right CRC, since a mutation inside a chunk would otherwise only
// ever reach libpng's CRC check.
#ifndef TONAQ_PNG_IO_FUZZ_INPUT_H_
#define TONAQ_PNG_IO_FUZZ_INPUT_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_input {

inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         p[3];
}

// The width and height of the first IHDR chunk. libpng reads past unknown
// ancillary chunks that come before IHDR, so the header need not be the
// first chunk of a file libpng gets as far as allocating for.
inline bool declares_more_pixels_than(const uint8_t* png, size_t size,
                                      uint64_t max_pixels) {
  size_t at = 8;
  while (at + 16 <= size) {
    const uint32_t length = be32(png + at);
    if (be32(png + at + 4) == 0x49484452u)  // "IHDR"
      return uint64_t{be32(png + at + 8)} * be32(png + at + 12) > max_pixels;
    if (length > size - at - 12) return false;
    at += 12 + size_t{length};
  }
  return false;
}

// `png` with the CRC of every chunk that ends within it rewritten; the
// signature, lengths, types and data stay as they are.
inline std::vector<uint8_t> with_repaired_crcs(const uint8_t* png,
                                               size_t size) {
  std::vector<uint8_t> out(png, png + size);
  size_t at = 8;
  while (at + 12 <= size) {
    const uint32_t length = be32(png + at);
    if (length > size - at - 12) break;
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, png + at + 4, length + 4));
    for (int i = 0; i < 4; ++i)
      out[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + size_t{length};
  }
  return out;
}

}  // namespace fuzz_input

#endif  // TONAQ_PNG_IO_FUZZ_INPUT_H_
