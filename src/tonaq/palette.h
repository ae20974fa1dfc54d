// SPDX-License-Identifier: MIT
// Palette ordering and pixel mapping.
//
// order_palette numbers the network's colours so that the translucent ones
// (alpha below 255) take the lowest palette indices, in map_index order, and
// the opaque ones the highest, in reverse map_index order: the tRNS chunk
// then holds only translucent entries. map_row turns a row of RGBA pixels
// into palette indices through search_nearest, which it asks once per
// colour it does not remember. A pixel of alpha 0 never comes back visible
// when the palette has a fully transparent entry: if the search gives it an
// entry of alpha above 0, it takes the first fully transparent entry.
#ifndef TONAQ_TONAQ_PALETTE_H_
#define TONAQ_TONAQ_PALETTE_H_

#include <cstdint>

#include "png_io/png_io.h"

namespace tq {

// remap[map_index] = palette index; a permutation of 0 .. colours - 1.
extern int remap[256];

// Builds remap and sets palette, trans, num_palette (= colours), num_trans
// (the translucent count) and sample_depth (8) of `info`. Returns 0, or
// TONAQ_PALETTE_INCONSISTENT after its message when the two index counters
// disagree.
int order_palette(const unsigned char colormap[256][4], int colours,
                  int verbose, rwpng_info* info);

// The palette index for a pixel of `alpha` that the search gave `index`:
// `index`, or the first fully transparent entry of the last order_palette
// call for an invisible pixel given a visible entry.
unsigned char keep_invisible(unsigned char index, unsigned char alpha);

// index_row[x] = keep_invisible(remap[search_nearest(pixel x of rgba_row)],
// its alpha) for x < width.
// Needs build_search_index and then order_palette first. The answers it
// remembers (the previous pixel's, and recent colours' across rows) belong
// to the last order_palette call, which forgets all earlier ones.
void map_row(const unsigned char* rgba_row, uint32_t width,
             unsigned char* index_row);

}  // namespace tq

#endif  // TONAQ_TONAQ_PALETTE_H_
