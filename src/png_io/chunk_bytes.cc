// SPDX-License-Identifier: MIT
#include "png_io/chunk_bytes.h"

#include <zlib.h>

#include <cstring>

// Computes a chunk's CRC with zlib over type and data, leaving out the length, and builds a chunk
// in place in the order header, data, CRC, since the CRC is taken from the bytes already there.
png_uint_32 rwpng_chunk_crc(const void* type, const png_byte* data,
                            png_uint_32 length) {
  uLong crc = crc32(0, static_cast<const Bytef*>(type), 4);
  // crc32 of a null buffer is 0, whatever the CRC so far.
  if (length > 0) crc = crc32(crc, data, length);
  return static_cast<png_uint_32>(crc);
}

bool rwpng_crc_matches(png_uint_32 crc, const png_byte* stored) {
  return png_get_uint_32(stored) == crc;
}

void rwpng_put_chunk_header(png_byte* chunk, png_uint_32 length,
                            const char* type) {
  png_save_uint_32(chunk, length);
  memcpy(chunk + 4, type, 4);
}

void rwpng_put_chunk_crc(png_byte* chunk, png_uint_32 length) {
  // The data follows the 8 header bytes, so with 13 bytes of data the CRC lands at offset 21.
  png_save_uint_32(chunk + 8 + length,
                   rwpng_chunk_crc(chunk + 4, chunk + 8, length));
}

void rwpng_skip_bytes(png_structp png_ptr, rwpng_source_fn source, void* state,
                      uint64_t n) {
  png_byte scratch[4096];
  while (n > 0) {
    // The cast is reached only when n is below 4096, so it cannot cut off a 64-bit count.
    size_t step = n < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch;
    source(state, png_ptr, scratch, step);
    n -= step;
  }
}
