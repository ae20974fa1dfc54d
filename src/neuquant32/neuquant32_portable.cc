// SPDX-License-Identifier: MIT
// The portable kernels: plain loops over the structure-of-arrays network,
// for every CPU. Same arithmetic as the literal routines, bit for bit.
#include <climits>

#include "neuquant32/neuquant32.h"
#include "neuquant32/neuquant32_kernels.h"
#include "neuquant32/neuquant32_rules.h"

namespace nq {
namespace {

int32_t absolute(int32_t v) { return v < 0 ? -v : v; }

// c -= (weight * c - weight * p) / divisor, truncating toward zero.
void move_toward(int32_t* c, int32_t weight, int32_t divisor, int32_t p) {
  *c -= (weight * *c - weight * p) / divisor;
}

void move_slot(TrainState* s, int32_t slot, int32_t weight, int32_t divisor,
               const rules::Pixel& px) {
  move_toward(&s->alpha[slot], weight, divisor, px.a);
  move_toward(&s->blue[slot], weight, divisor, px.b);
  move_toward(&s->green[slot], weight, divisor, px.g);
  move_toward(&s->red[slot], weight, divisor, px.r);
}

void train_one(TrainState* s) {
  const rules::Pixel px = rules::sample_at(*s);
  const int32_t a = px.a, b = px.b, g = px.g, r = px.r;

  // Winner search in two loops: the distances, with every neuron's freq
  // and bias decaying on the way, in a loop compilers vectorise; then the
  // first least of each kind.
  int32_t dist[256], biased[256];
  int32_t* alpha = s->alpha + kLead;
  int32_t* blue = s->blue + kLead;
  int32_t* green = s->green + kLead;
  int32_t* red = s->red + kLead;
  int32_t* bias = s->bias + kLead;
  int32_t* freq = s->freq + kLead;
  const int32_t size = s->palette_size;
  for (int32_t j = 0; j < size; ++j) {
    dist[j] = absolute(alpha[j] - a) + absolute(blue[j] - b) +
              absolute(green[j] - g) + absolute(red[j] - r);
    biased[j] = dist[j] - (bias[j] >> 12);
    int32_t decay = freq[j] >> 10;
    freq[j] -= decay;
    bias[j] += decay * 1024;
  }
  // Selects rather than branches: which neuron is nearer is unpredictable.
  int32_t unbiased = 0, winner = 0;
  int32_t best_distance = dist[0], best_biased = biased[0];
  for (int32_t j = 1; j < size; ++j) {
    bool nearer = dist[j] < best_distance;
    best_distance = nearer ? dist[j] : best_distance;
    unbiased = nearer ? j : unbiased;
    bool biased_nearer = biased[j] < best_biased;
    best_biased = biased_nearer ? biased[j] : best_biased;
    winner = biased_nearer ? j : winner;
  }
  unbiased += kLead;
  winner += kLead;
  s->freq[unbiased] += 64;
  s->bias[unbiased] -= 65536;
  move_slot(s, winner, s->alpha_rate, 1024, px);

  if (s->rad != 0) {
    int32_t w = winner - kLead;
    rules::Neighbours n = rules::neighbours_of(w, s->rad, s->palette_size);
    for (int32_t j = w + 1; j < n.hi; ++j)
      move_slot(s, kLead + j, s->up_weights[j - w], 262144, px);
    for (int32_t k = w - 1; k > n.lo; --k)
      move_slot(s, kLead + k, s->up_weights[w - k], 262144, px);
  }

  rules::advance_sample(s);
}

int lane_distance(const SearchTable& t, int p, int red, int green, int blue,
                  int alpha) {
  return absolute(t.red[p] - red) + absolute(t.green[p] - green) +
         absolute(t.blue[p] - blue) + absolute(t.alpha[p] - alpha);
}

// The walk from lookup_start[green] answers with the nearest neuron, and
// among equals with the first it visits: i0, i0 - 1, i0 + 1, i0 - 2, ...
// That is the least (distance, visiting rank) over all neurons, so this
// finds the least distance block by block instead, skipping a block only
// when its green difference alone is above the best distance, and then
// looks for the first neuron at that distance on each side of i0.
int search_portable(const SearchTable& t, int red, int green, int blue,
                    int alpha) {
  int i0 = t.lookup_start[green];
  int lo = i0 >> 4, hi = lo;
  int16_t dist[256];
  auto block_best = [&](int block) {
    int best = INT_MAX;
    for (int p = 16 * block; p < 16 * block + 16; ++p) {
      dist[p] = static_cast<int16_t>(lane_distance(t, p, red, green, blue, alpha));
      if (dist[p] < best) best = dist[p];
    }
    return best;
  };
  int best = block_best(lo);
  while (hi + 1 < t.blocks && t.block_first_green[hi + 1] - green <= best) {
    int b = block_best(++hi);
    if (b < best) best = b;
  }
  while (lo > 0 && green - t.block_last_green[lo - 1] <= best) {
    int b = block_best(--lo);
    if (b < best) best = b;
  }
  int up = i0;
  while (up < 16 * (hi + 1) && dist[up] != best) ++up;
  int down = i0 - 1;
  while (down >= 16 * lo && dist[down] != best) --down;
  if (up >= 16 * (hi + 1)) up = -1;
  if (down < 16 * lo) down = -1;
  return t.map_index[rules::walk_first(up, down, i0)];
}

}  // namespace

void train_portable(TrainState* state, int64_t samples) {
  for (; samples > 0; --samples) train_one(state);
}

// One search serves every table.
SearchFunction search_portable_for_table(const SearchTable&) {
  return search_portable;
}

}  // namespace nq
