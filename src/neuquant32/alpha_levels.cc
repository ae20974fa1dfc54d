// SPDX-License-Identifier: MIT
#include "neuquant32/alpha_levels.h"

namespace nq {

AlphaLevels alpha_levels_of(const unsigned char* pixels, int64_t length) {
  bool present[256] = {};
  for (int64_t i = 3; i < length; i += 4) present[pixels[i]] = true;
  return alpha_levels_from(present);
}

AlphaLevels alpha_levels_from(const bool present[256]) {
  AlphaLevels levels;
  // The nearest level at or below each alpha (-1: none), then the nearest
  // at or above it, which wins unless the one below is strictly nearer.
  int below[256];
  int last = -1;
  for (int a = 0; a < 256; ++a) {
    levels.present[a] = present[a];
    if (present[a]) last = a;
    below[a] = last;
  }
  int above = -1;
  for (int a = 255; a >= 0; --a) {
    if (present[a]) above = a;
    int pick = a;  // no level at all: nothing to move to
    if (above >= 0 && (below[a] < 0 || above - a <= a - below[a])) {
      pick = above;
    } else if (below[a] >= 0) {
      pick = below[a];
    }
    levels.nearest[a] = static_cast<uint8_t>(pick);
  }
  return levels;
}

}  // namespace nq
