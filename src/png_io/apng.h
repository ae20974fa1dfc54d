// SPDX-License-Identifier: MIT
//
// Animated PNG: the acTL, fcTL and fdAT chunks, which Debian's libpng does
// not know, as a read leaves them in the record (rwpng_info::animation).
//
// The reader takes the three chunks out of the stream before libpng sees it
// (apng_walker.h), checks the animation's rules as they go by, and decodes
// every frame through libpng into the run of pixels after the default
// image (apng_decoder.h); the writer puts them back (apng_writer.h). An
// acTL after the first IDAT, or fcTL/fdAT without an acTL, make no
// animation: the file is a still PNG.
//
// A frame costs its record here and, until the read ends, its compressed
// data (kept by the walker in one buffer for all frames): a file of many
// tiny frames takes little more memory than its size.
#ifndef TONAQ_PNG_IO_APNG_H_
#define TONAQ_PNG_IO_APNG_H_

#include <png.h>

#include <cstddef>
#include <cstdint>

#include "common/alloc.h"

// One frame, as its fcTL chunk gives it.
struct rwpng_frame {
  png_uint_32 width;
  png_uint_32 height;
  png_uint_32 x_offset;
  png_uint_32 y_offset;
  uint64_t pixel_offset;   // its first pixel in the run of rgba_data
  png_uint_16 delay_num;
  png_uint_16 delay_den;
  png_byte dispose_op;
  png_byte blend_op;
  png_byte is_default;  // shown by the IDAT image (its fcTL came first)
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
  png_uint_32 next_sequence;  // the writer's: the output's next sequence number
};

// Keeps a broken rule (a printf format and its values) in `error`, unless
// one is kept already: later ones often follow from the first.
void apng_fail(rwpng_animation* a, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Releases the frames; the animation is then absent.
void apng_release(rwpng_animation* a, tq::Allocator* alloc);

#endif  // TONAQ_PNG_IO_APNG_H_
