// SPDX-License-Identifier: MIT
// The alpha levels of an image: the alpha values that some pixel has, and
// for every alpha value the nearest of them.
//
// The network learns alpha as a fourth colour channel and lands beside the
// levels an image has: an opaque image's neurons reach 250 but not 255, a
// sprite of alpha 0 and 255 gets neurons in between. After training each
// neuron's alpha moves to the nearest level of the image
// (network_snap_alpha), so an opaque image stays opaque and a sprite keeps
// its two levels.
#ifndef TONAQ_NEUQUANT32_ALPHA_LEVELS_H_
#define TONAQ_NEUQUANT32_ALPHA_LEVELS_H_

#include <cstdint>

namespace nq {

struct AlphaLevels {
  bool present[256];     // present[a]: some pixel has alpha a
  uint8_t nearest[256];  // the present level nearest to a; of two equally
                         // near, the more opaque; a itself without levels
};

// The levels of `pixels` (RGBA, `length` bytes, a multiple of 4): one pass
// that reads only the alpha bytes.
AlphaLevels alpha_levels_of(const unsigned char* pixels, int64_t length);

// The levels that `present` marks, with their nearest table.
AlphaLevels alpha_levels_from(const bool present[256]);

}  // namespace nq

#endif  // TONAQ_NEUQUANT32_ALPHA_LEVELS_H_
