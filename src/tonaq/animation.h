// SPDX-License-Identifier: MIT
//
// The frames of an animated PNG after its default image: each maps with the
// one palette the whole run of pixels trained (or kept exactly), row by row
// through the same mapping the default image takes, and goes to the writer
// as fcTL + fdAT.
#ifndef TONAQ_TONAQ_ANIMATION_H_
#define TONAQ_TONAQ_ANIMATION_H_

#include "common/progress.h"
#include "png_io/png_io.h"

namespace tq {

struct Context;

// Maps one row of RGBA pixels to palette indices: the run's own mapping.
using map_row_fn = void (*)(Context* ctx, const unsigned char* pixels,
                            png_uint_32 width, unsigned char* index_row);

// The pixels the palette is made from: the default image's and every other
// frame's when the file animates, else the image's.
uint64_t run_pixel_count(const rwpng_info* info);

// The rows the palette maps: the default image's and every other frame's.
uint64_t run_row_count(const rwpng_info* info);

// With `verbose`, the line that says the file animates (nothing for a
// still image), to the record's messages.
void report_animation(const rwpng_info* info, int verbose);

// Writes every frame but the default image, after the image data and
// before IEND, mapping its rows with `map` on `ctx` and telling `rows`
// about each. 0 for a still image; 17 (no memory for a frame's indices;
// the writer is then released) or the writer's 55.
int write_frames(Context* ctx, rwpng_info* info, map_row_fn map,
                 ProgressSteps* rows);

}  // namespace tq

#endif  // TONAQ_TONAQ_ANIMATION_H_
