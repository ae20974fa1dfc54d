// SPDX-License-Identifier: MIT
#include "png_io/colour_chunks.h"

#include <cstring>

#include "common/alloc.h"

// Writes an image's carried colour chunks and clears their record, with one table tying each
// fixed-size type to its length and member so that the write loop needs no case per chunk.
const rwpng_small_chunk_kind kRwpngSmallChunks[kRwpngSmallChunkKinds] = {
    {"sRGB", 1, &rwpng_colour::srgb},
    {"cHRM", 32, &rwpng_colour::chrm},
    {"cICP", 4, &rwpng_colour::cicp},
    {"mDCV", 24, &rwpng_colour::mdcv},
    {"cLLI", 8, &rwpng_colour::clli}};

void rwpng_colour_release(rwpng_colour* colour, tq::Allocator* alloc) {
  alloc->release(colour->iccp);
  // Zeroing also nulls iccp, so the freed profile is neither written nor released again.
  memset(colour, 0, sizeof *colour);
}

void rwpng_colour_write(png_structp png_ptr, const rwpng_colour* colour) {
  if (colour->iccp != nullptr)
    png_write_chunk(png_ptr, reinterpret_cast<png_const_bytep>("iCCP"),
                    colour->iccp, colour->iccp_length);
  for (const rwpng_small_chunk_kind& kind : kRwpngSmallChunks) {
    const rwpng_small_chunk& chunk = colour->*kind.chunk;
    // The table's length decides how much of the 32-byte buffer goes out: 1 byte for sRGB.
    if (chunk.present)
      png_write_chunk(png_ptr, reinterpret_cast<png_const_bytep>(kind.type),
                      chunk.bytes, kind.length);
  }
}
