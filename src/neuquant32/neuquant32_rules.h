// SPDX-License-Identifier: MIT
// The scalar rules every fast kernel follows, written once: how a training
// sample is read and where the next one lies, which neurons a winner moves,
// how a winner's position rides in its key, and which of two equally near
// neurons the colour search returns. The literal forms keep their own
// spelling of these rules, since they are what the kernels are checked by.
//
// Everything here has internal linkage: each kernel unit is compiled with
// its own instruction set and gets its own copy, so no code built for a
// wider set can be picked up by another unit at link time.
#ifndef TONAQ_NEUQUANT32_NEUQUANT32_RULES_H_
#define TONAQ_NEUQUANT32_NEUQUANT32_RULES_H_

#include <cstdint>

#include "neuquant32/neuquant32_kernels.h"

namespace nq {
namespace rules {

// One training sample: the pixel's bytes R, G, B, A at 16 x their value.
struct Pixel {
  int32_t a, b, g, r;
};
static inline Pixel sample_at(const TrainState& s) {
  const unsigned char* p = s.pixels + s.position;
  return Pixel{p[3] << 4, p[2] << 4, p[1] << 4, p[0] << 4};
}

// The next sample: `step` bytes on, wrapping round the image.
static inline void advance_sample(TrainState* s) {
  s->position += s->step;
  while (s->position >= s->length) s->position -= s->length;
}

// The neurons winner w moves besides itself: lo < j < hi, j != w, with
// weight radius_weights[|j - w|].
struct Neighbours {
  int32_t lo, hi;
};
static inline Neighbours neighbours_of(int32_t w, int32_t rad, int32_t palette_size) {
  return Neighbours{w - rad < 0 ? -1 : w - rad,
                    w + rad > palette_size ? palette_size : w + rad};
}
// The same as the first and last neuron that move, the winner included.
struct Reach {
  int32_t first, last;
};
static inline Reach reach_of(int32_t w, int32_t rad, int32_t palette_size) {
  int32_t reach = rad > 1 ? rad - 1 : 0;
  return Reach{w - reach < 0 ? 0 : w - reach,
               w + reach >= palette_size ? palette_size - 1 : w + reach};
}

// The winner tie-break of training: the first neuron at the least
// distance. A distance and its neuron's position go into one key,
// distance * 256 + position, so that the least key names it.
constexpr int32_t kKeyPositionBits = 8;
static inline int32_t key_position(int32_t key) {
  return key & ((1 << kKeyPositionBits) - 1);
}
// Each slot's neuron position, slot - kLead, to go into the keys.
struct Positions {
  alignas(64) int32_t of_slot[kSlots];
};
constexpr Positions make_positions() {
  Positions p{};
  for (int slot = 0; slot < kSlots; ++slot) p.of_slot[slot] = slot - kLead;
  return p;
}
constexpr Positions kPositions = make_positions();

// The tie-break of the colour search: the walk from i0 visits i0, i0 - 1,
// i0 + 1, i0 - 2, ..., so of `up`, the first neuron at the best distance
// from i0 up, and `down`, the first from i0 - 1 down (-1 for none), the
// one fewer steps away wins, `up` when both are as far.
static inline int walk_first(int up, int down, int i0) {
  if (down < 0 || (up >= 0 && up - i0 <= i0 - 1 - down)) return up;
  return down;
}

// The same rule over a bitmap of the neurons at the best distance, bit k
// of word 1 + k / 64 for neuron k; words 0 and 5 stay empty so that the
// windows below may reach past either end. Builtins rather than <bit>, so
// that no library code with external linkage is compiled here. Rarely
// needed, so not inline: one out-of-line copy serves every caller. It
// gives the search's answer, the neuron's colormap entry, itself: a caller
// then holds nothing across the call (no table pointer in a saved
// register on the common path).
[[maybe_unused]] static int map_index_beyond_windows(const SearchTable& t,
                                                     const uint64_t at_best[6],
                                                     int i0) {
  int up = -1;
  for (int word = i0 / 64; word < 4 && up < 0; ++word) {
    uint64_t set = at_best[1 + word];
    if (word == i0 / 64) set &= ~uint64_t{0} << (i0 % 64);
    if (set != 0) up = 64 * word + __builtin_ctzll(set);
  }
  int down = -1;
  for (int word = (i0 - 1) / 64; i0 > 0 && word >= 0 && down < 0; --word) {
    uint64_t set = at_best[1 + word];
    if (word == (i0 - 1) / 64) set &= ~uint64_t{0} >> (63 - (i0 - 1) % 64);
    if (set != 0) down = 64 * word + 63 - __builtin_clzll(set);
  }
  return t.map_index[walk_first(up, down, i0)];
}

// The 64 neurons from i0 up and the 64 below it, without branches: the
// nearest set bit of either side decides, the upper one on a tie of
// steps. Only when neither window holds one is the rest of the bitmap
// walked. Which side wins depends on the pixel, so no branch decides it.
// An empty side counts 63 steps: the other side is then nearer or level,
// and a level upper side wins, so only an empty upper side needs a test.
// Each window is 64 bits of two words from bit `shift` of the lower one,
// in 64-bit shifts (the upper word's by 1 and then by 63 - shift, so that
// shift 0 takes none of it): a 128-bit shift is a library call in
// WebAssembly, which cost its search an eighth of its time.
// The search's answer: the colormap entry of that neuron, for the walk
// from t.lookup_start[green].
static inline int nearest_map_index(const SearchTable& t,
                                    const uint64_t at_best[6], int green) {
  const int i0 = t.lookup_start[green];
  const int word = 1 + i0 / 64, shift = i0 % 64;
  auto window = [shift](uint64_t high, uint64_t low) {
    return (low >> shift) | ((high << 1) << (63 - shift));
  };
  uint64_t above = window(at_best[word + 1], at_best[word]);
  uint64_t below = window(at_best[word], at_best[word - 1]);
  if ((above | below) == 0) return map_index_beyond_windows(t, at_best, i0);
  int up_steps = __builtin_ctzll(above | uint64_t{1} << 63);
  int down_steps = __builtin_clzll(below | 1);
  int take_up = (above != 0) & (up_steps <= down_steps);
  return t
      .map_index[i0 - 1 - down_steps + take_up * (up_steps + down_steps + 1)];
}

}  // namespace rules
}  // namespace nq

#endif  // TONAQ_NEUQUANT32_NEUQUANT32_RULES_H_
