// SPDX-License-Identifier: MIT
//
// Animated PNG: the acTL, fcTL and fdAT chunks, which Debian's libpng does
// not know.
//
// Reading: the reader hands libpng its bytes through the walker's read
// function, which walks the chunk stream and takes the three chunks out of
// it, so libpng never sees, stores or limits them and every other chunk
// reaches libpng exactly as before. A file that does not animate keeps its
// frame chunks, which libpng ignores as it always did, so a still image's
// stream reaches libpng unchanged. (libpng's own unknown-chunk callback
// would read every unknown chunk into memory first, up to its 8 MB limit,
// which frame data outgrows and other chunks need not cost.) The walker checks the animation rules as the chunks go
// by and keeps each frame's zlib stream (as IDAT chunks, ready for a reader
// of the frame's size); apng_decode_frames then decodes every frame through
// libpng into the run of pixels after the default image. An acTL after the
// first IDAT, or fcTL/fdAT without an acTL, make no animation: the chunks
// are dropped and the file is a still PNG.
//
// Writing: acTL after the header chunks, the default image's fcTL before
// IDAT when it is frame 0, and every further frame as fcTL + fdAT after the
// image data, its data compressed by libpng exactly as IDAT is.
//
// Every function returns a status (0 or a png_io code); a broken rule is
// kept in `error` for the caller's "animation" line.
#ifndef TONAQ_PNG_IO_APNG_H_
#define TONAQ_PNG_IO_APNG_H_

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/alloc.h"

struct rwpng_info;

// Where the walker gets the file's bytes: exactly `n` of them into `out`,
// or png_error.
using apng_source_fn = void (*)(void* state, png_structp png_ptr,
                                png_bytep out, size_t n);

struct rwpng_frame {
  png_byte fctl[26];       // the fcTL payload as read
  png_uint_32 width;
  png_uint_32 height;
  png_uint_32 x_offset;
  png_uint_32 y_offset;
  int is_default;          // shown by the IDAT image (its fcTL came first)
  uint64_t pixel_offset;   // its first pixel in the run of rgba_data
  png_bytep data;          // its zlib stream wrapped as IDAT chunks
  size_t data_size;
  size_t data_capacity;
  uint64_t zlib_bytes;     // payload bytes of its fdAT chunks so far
  uint64_t zlib_limit;     // the most its data may take: zlib's bound on
                           // storing the frame's raw rows
};

struct rwpng_animation {
  int present;             // acTL before the first IDAT: the file animates
  png_uint_32 num_frames;
  png_uint_32 num_plays;
  rwpng_frame* frames;     // in file order; frame_count of them
  size_t frame_count;
  size_t frame_capacity;
  uint64_t run_pixels;     // the default image's pixels and every other frame's
  char error[160];         // the first broken rule; empty while none

  // The chunk walker's state.
  apng_source_fn source;
  void* source_state;
  png_infop info_ptr;      // the reader's, for the header's values
  png_byte header[8];      // length and type of the chunk being passed on
  unsigned header_pos;     // header bytes already handed to libpng
  uint64_t pass_left;      // bytes of that chunk not yet handed over
  int seen_ihdr;
  int seen_idat;
  int after_idat;          // a chunk other than IDAT followed the image data
  png_uint_32 next_sequence;
  // The file's own header values, taken before libpng's transformations
  // change what it reports, and the start of a PNG for one frame: the
  // signature, IHDR (its size to be filled in), PLTE and tRNS as libpng
  // took them.
  int bits_per_pixel;
  int interlaced;
  png_byte frame_prefix[8 + 25 + 12 + 768 + 12 + 256];
  size_t frame_prefix_size;

  png_structp frame_png;   // a frame's own reader or writer while it runs
  png_infop frame_info;
  png_bytepp frame_rows;    // that reader's row pointers
  png_bytep encoded;       // a frame as libpng wrote it, in memory
  size_t encoded_size;
  size_t encoded_capacity;
};

// Starts a read from `source` (the signature already read) for `png_ptr`,
// whose read function becomes the walker's; forgets any earlier animation.
void apng_begin_read(rwpng_animation* a, apng_source_fn source,
                     void* source_state, png_structp png_ptr,
                     png_infop info_ptr);

// After png_read_end, with the default image in info->rgba_data: checks what
// only the whole file shows, enlarges rgba_data to the run of every frame
// and decodes the frames into it. 0 (no animation, or all of it read), 24
// (no memory) or 25 (a rule broken, `error` says which; or libpng could not
// decode a frame).
int apng_decode_frames(rwpng_info* info);

// Writes acTL (after the header and colour chunks, before PLTE).
void apng_write_actl(png_structp png_ptr, const rwpng_animation* a);
// Writes fcTL of the default image when it is frame 0 (before IDAT).
// Sequence numbers of the output run from 0 in `next_sequence`.
void apng_write_default_fctl(png_structp png_ptr, rwpng_animation* a);
// Encodes `frame`'s index rows (width bytes each) with the record's
// palette, depth and interlacing and writes fcTL and fdAT to the record's
// writer. 0, or 55 with the writer gone.
int apng_write_frame(rwpng_info* info, const rwpng_frame* frame,
                     png_bytepp index_rows);

// Releases every buffer of the animation to `alloc`, the record's
// allocator; it is then absent.
void apng_release(rwpng_animation* a, tq::Allocator* alloc);

#endif  // TONAQ_PNG_IO_APNG_H_
