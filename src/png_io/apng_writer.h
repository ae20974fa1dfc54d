// SPDX-License-Identifier: MIT
//
// The animation's chunks in the output: acTL after the header and colour
// chunks, the default image's fcTL before IDAT when it is frame 0, and
// every further frame as fcTL + fdAT after the image data, its data
// compressed by libpng exactly as IDAT is (the frame is written as a PNG of
// its own, and each of its IDAT chunks goes on as one fdAT chunk as libpng
// writes it). Sequence numbers run from 0 in the animation's
// next_sequence.
#ifndef TONAQ_PNG_IO_APNG_WRITER_H_
#define TONAQ_PNG_IO_APNG_WRITER_H_

#include <png.h>

#include "png_io/apng.h"

struct rwpng_info;

// Writes acTL (after the header and colour chunks, before PLTE).
void apng_write_actl(png_structp png_ptr, const rwpng_animation* a);
// Writes fcTL of the default image when it is frame 0 (before IDAT), and
// starts the output's sequence numbers.
void apng_write_default_fctl(png_structp png_ptr, rwpng_animation* a);
// Encodes `frame`'s index rows (width bytes each) with the record's
// palette, depth and interlacing and writes its fcTL and fdAT chunks to the
// record's writer. 0, or 55 with the writer gone; with no writer, 0.
int apng_write_frame(rwpng_info* info, const rwpng_frame* frame,
                     png_bytepp index_rows);

#endif  // TONAQ_PNG_IO_APNG_WRITER_H_
