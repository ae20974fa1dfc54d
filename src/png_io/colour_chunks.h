// SPDX-License-Identifier: MIT
// What an input says about its colour space, carried to its output.
//
// The pixels are never converted, so an output shows the input's colours only
// if it says what the input said: the chunks sRGB, cHRM, iCCP, cICP, mDCV and
// cLLI are kept as they stood in the file (payload byte for byte) and written
// before PLTE. gAMA is not among them: it goes through libpng as before. The
// reader's colour watch (colour_watch.h) decides which are carried.
#ifndef TONAQ_PNG_IO_COLOUR_CHUNKS_H_
#define TONAQ_PNG_IO_COLOUR_CHUNKS_H_

#include <png.h>

#include <cstddef>

#include "common/alloc.h"

// One fixed-size chunk: its payload when `present`.
struct rwpng_small_chunk {
  int present;
  png_byte bytes[32];
};

// The carried chunks of one image. All absent after a read of a file that
// has none; never both iccp and srgb (PNG allows one of the two). `iccp`
// (keyword, NUL, method, compressed profile) is on the heap, owned by the
// record: the next read, or rwpng_colour_release, frees it.
struct rwpng_colour {
  rwpng_small_chunk srgb;  // 1 byte
  rwpng_small_chunk chrm;  // 32 bytes
  rwpng_small_chunk cicp;  // 4 bytes
  rwpng_small_chunk mdcv;  // 24 bytes
  rwpng_small_chunk clli;  // 8 bytes
  png_bytep iccp;
  size_t iccp_length;
};

// The fixed-size chunks, in the order they are written: type, the one
// length PNG gives each, and its place in the record.
struct rwpng_small_chunk_kind {
  char type[5];
  png_uint_32 length;
  rwpng_small_chunk rwpng_colour::*chunk;
};
constexpr int kRwpngSmallChunkKinds = 5;
extern const rwpng_small_chunk_kind kRwpngSmallChunks[kRwpngSmallChunkKinds];

// Frees the profile and marks every chunk absent.
void rwpng_colour_release(rwpng_colour* colour, tq::Allocator* alloc);

// Writes the present chunks with png_write_chunk: iCCP, then sRGB, cHRM,
// cICP, mDCV, cLLI. Call between png_write_info_before_PLTE and
// png_write_info. libpng errors longjmp as for any write call.
void rwpng_colour_write(png_structp png_ptr, const rwpng_colour* colour);

#endif  // TONAQ_PNG_IO_COLOUR_CHUNKS_H_
