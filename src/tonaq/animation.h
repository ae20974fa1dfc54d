// SPDX-License-Identifier: MIT
//
// The frames of an animated PNG after its default image: each maps with the
// one palette the whole run of pixels trained (or kept exactly), row by row
// through the same mapping the default image takes, and goes to the writer
// as fcTL + fdAT.
#ifndef TONAQ_TONAQ_ANIMATION_H_
#define TONAQ_TONAQ_ANIMATION_H_

#include "png_io/png_io.h"

namespace tq {

// Maps one row of RGBA pixels to palette indices: the run's own mapping.
using map_row_fn = void (*)(const unsigned char* pixels, png_uint_32 width,
                            bool exact, unsigned char* index_row);

// The pixels the palette is made from: the default image's and every other
// frame's when the file animates, else the image's.
uint64_t run_pixel_count(const rwpng_info* info);

// With `verbose`, the line that says the file animates (nothing for a
// still image).
void report_animation(const rwpng_info* info, int verbose);

// Writes every frame but the default image, after the image data and
// before IEND. 0, 17 (no memory for a frame's indices; the writer is then
// released) or the writer's 55.
int write_frames(rwpng_info* info, map_row_fn map, bool exact);

}  // namespace tq

#endif  // TONAQ_TONAQ_ANIMATION_H_
