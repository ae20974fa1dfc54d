// SPDX-License-Identifier: MIT
#include "tonaq/palette_literal.h"

#include <cstddef>

#include "neuquant32/neuquant32_literal.h"
#include "tonaq/palette.h"

namespace tq {

// Searches afresh for each pixel and remembers nothing between them, so an index depends only on
// the pixel, the network and the last ordering.
void literal_map_row(const Palette& palette, const nq::Network& net,
                     const unsigned char* rgba_row, uint32_t width,
                     unsigned char* index_row) {
  for (uint32_t x = 0; x < width; ++x) {
    // Widened first, since 4 * x would wrap in 32 bits from x = 2^30.
    const unsigned char* pixel = rgba_row + 4 * static_cast<size_t>(x);
    int nearest =
        nq::literal_search_nearest(net, pixel[0], pixel[1], pixel[2], pixel[3]);
    // remap comes first because keep_invisible takes a palette index, not the search's map_index;
    // remap values stay below 256, so the cast loses nothing.
    index_row[x] = keep_invisible(
        palette, static_cast<unsigned char>(palette.remap[nearest]), pixel[3]);
  }
}

}  // namespace tq
