// SPDX-License-Identifier: MIT
// A PNG in memory for a libpng reader, made of pieces that follow one
// another (a header built here, data kept elsewhere, a trailer), none of
// them copied. Reading past the last piece is libpng's "Read Error", as
// with its own read function at the end of a file.
#ifndef TONAQ_PNG_IO_MEMORY_SOURCE_H_
#define TONAQ_PNG_IO_MEMORY_SOURCE_H_

#include <png.h>

#include <cstddef>

struct memory_source {
  static constexpr int kMaxPieces = 6;
  const png_byte* piece[kMaxPieces];
  size_t size[kMaxPieces];
  int count;
  int current;  // the piece being read
  size_t pos;   // within it
};

// Starts with no piece.
void memory_source_begin(memory_source* source);
// Appends `size` bytes at `bytes`, which must stay where they are while the
// source is read; at most kMaxPieces pieces.
void memory_source_add(memory_source* source, const png_byte* bytes,
                       size_t size);
// The read function: png_set_read_fn(png_ptr, source, memory_source_read).
void memory_source_read(png_structp png_ptr, png_bytep out, size_t n);

#endif  // TONAQ_PNG_IO_MEMORY_SOURCE_H_
