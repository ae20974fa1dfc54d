// SPDX-License-Identifier: MIT
// The bytes of PNG chunks as the layer builds and checks them by hand: the
// signature, a chunk's header (length, then type) and its CRC (over type
// and data, big-endian after the data), and reading past bytes no one is
// to see. Plain functions on plain bytes; the readers that take a file's
// chunks apart keep their own parsing.
#ifndef TONAQ_PNG_IO_CHUNK_BYTES_H_
#define TONAQ_PNG_IO_CHUNK_BYTES_H_

#include <png.h>

#include <cstddef>
#include <cstdint>

inline constexpr png_byte kRwpngSignature[8] = {137, 80, 78, 71,
                                                13,  10, 26, 10};

// A source of a file's bytes: exactly `n` of them into `out`, or png_error.
using rwpng_source_fn = void (*)(void* state, png_structp png_ptr,
                                 png_bytep out, size_t n);

// The CRC of a chunk of `type` (4 bytes) with `length` bytes of `data`
// (which may be null when `length` is 0).
png_uint_32 rwpng_chunk_crc(const void* type, const png_byte* data,
                            png_uint_32 length);
// Whether the 4 bytes at `stored` hold `crc`.
bool rwpng_crc_matches(png_uint_32 crc, const png_byte* stored);

// Writes a chunk's length and type at `chunk` (8 bytes).
void rwpng_put_chunk_header(png_byte* chunk, png_uint_32 length,
                            const char* type);
// Writes the CRC of the chunk at `chunk`, whose header and `length` bytes
// of data are in place, after its data.
void rwpng_put_chunk_crc(png_byte* chunk, png_uint_32 length);

// Reads `n` bytes from `source` and drops them, a few thousand at a time.
void rwpng_skip_bytes(png_structp png_ptr, rwpng_source_fn source, void* state,
                      uint64_t n);

#endif  // TONAQ_PNG_IO_CHUNK_BYTES_H_
