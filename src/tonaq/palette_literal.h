// SPDX-License-Identifier: MIT
// map_row in its literal form, over the literal colour search: the
// reference the tests and benchmarks compare map_row with.
#ifndef TONAQ_TONAQ_PALETTE_LITERAL_H_
#define TONAQ_TONAQ_PALETTE_LITERAL_H_

#include <cstdint>

#include "neuquant32/neuquant32.h"
#include "tonaq/palette.h"

namespace tq {

void literal_map_row(const Palette& palette, const nq::Network& net,
                     const unsigned char* rgba_row, uint32_t width,
                     unsigned char* index_row);

}  // namespace tq

#endif  // TONAQ_TONAQ_PALETTE_LITERAL_H_
