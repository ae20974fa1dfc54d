// SPDX-License-Identifier: MIT
//
// The frame decoder of an animated PNG's read: every frame but the default
// image goes through libpng as an image of its own, exactly as the file's
// image does (the file's header chunks with the frame's size, the frame's
// IDAT chunks and IEND, from the walker's frame data in memory), into its
// place in the run of pixels after the default image.
#ifndef TONAQ_PNG_IO_APNG_DECODER_H_
#define TONAQ_PNG_IO_APNG_DECODER_H_

#include "png_io/apng_walker.h"

struct rwpng_info;

// After apng_walker_finish, with the default image in info->rgba_data:
// places every frame in the run of pixels (each frame's pixel_offset, the
// animation's run_pixels), enlarges rgba_data to the whole run (the row
// pointers follow it) and decodes the frames into it. 0 (no animation, or
// all of it decoded), 24 (no memory; its line printed) or 25 (libpng could
// not decode a frame; the animation's `error` says which).
int apng_decode_frames(rwpng_info* info, const apng_frame_data* frame_data);

#endif  // TONAQ_PNG_IO_APNG_DECODER_H_
