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
//
// The ordering and what map_row remembers live in a Palette object, one per
// context, so that contexts on different threads map at once.
#ifndef TONAQ_TONAQ_PALETTE_H_
#define TONAQ_TONAQ_PALETTE_H_

#include <cstdint>

#include "common/message_sink.h"
#include "neuquant32/neuquant32.h"
#include "png_io/png_io.h"

namespace tq {

// Recent colours and their palette indices, direct-mapped by a hash of the
// four bytes: photographs repeat many colours across rows, and a lookup
// costs a few nanoseconds against tens for a search. One word a slot (see
// palette.cc); a new ordering moves to a new epoch instead of clearing the
// table, so a context that maps many small images pays nothing per image.
// All zero is an empty memo.
constexpr int kMemoBits = 17;  // 512 KiB
struct MappingMemo {
  uint32_t slots[uint32_t{1} << kMemoBits] = {};
  uint32_t epoch = 0;  // of the last ordering; 0 before the first
};

// The ordering of the last order_palette call and map_row's memo. All zero
// (as in a new context) is a palette not yet ordered.
struct Palette {
  // First, so that the memo's slots lie at the object's own address and a
  // lookup needs no register of its own.
  MappingMemo memo;
  // remap[map_index] = palette index; a permutation of 0 .. colours - 1.
  int remap[256] = {};
  // The alpha of each palette index, and the first index of alpha 0 (-1
  // when none).
  unsigned char alpha[256] = {};
  int first_clear_index = 0;
};

// Builds palette->remap and sets palette, trans, num_palette (= colours),
// num_trans (the translucent count) and sample_depth (8) of `info`; with
// `verbose` its line goes to `messages`. Returns 0, or
// TONAQ_PALETTE_INCONSISTENT after its message when the two index counters
// disagree. Forgets every answer map_row remembers.
int order_palette(Palette* palette, const unsigned char colormap[256][4],
                  int colours, int verbose, MessageSink* messages,
                  rwpng_info* info);

// The palette index for a pixel of `alpha` that the search gave `index`:
// `index`, or the first fully transparent entry of the ordering for an
// invisible pixel given a visible entry.
unsigned char keep_invisible(const Palette& palette, unsigned char index,
                             unsigned char alpha);

// index_row[x] = keep_invisible(remap[search_nearest(net, pixel x of
// rgba_row)], its alpha) for x < width. Needs build_search_index on `net`
// and then order_palette on `palette` first. The answers it remembers (the
// previous pixel's, and recent colours' across rows) belong to the last
// order_palette call.
void map_row(Palette* palette, const nq::Network& net,
             const unsigned char* rgba_row, uint32_t width,
             unsigned char* index_row);

}  // namespace tq

#endif  // TONAQ_TONAQ_PALETTE_H_
