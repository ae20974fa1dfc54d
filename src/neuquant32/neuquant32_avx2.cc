// SPDX-License-Identifier: MIT
// The AVX2 kernels: the same arithmetic as the portable ones, eight neurons
// at a time in training and sixteen in the colour search. This unit is
// compiled for AVX2 and runs only where the CPU has it; it includes no
// header with inline functions, so none of its code is shared.
#include "neuquant32/neuquant32.h"
#include "neuquant32/neuquant32_kernels.h"

#ifdef TONAQ_AVX2_KERNELS
#include <immintrin.h>

namespace nq {
namespace {

__m256i load(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
void store(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
__m256i load16(const int16_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// The lane with the least value, and among equals the least index. Each
// value and index go into one int, value * 256 + index, so one minimum
// decides both. Real values lie within -16384 to 33020 (see kFarChannel).
// Larger values belong to slots past the palette or to lanes that saw
// none, and are capped at 2^22, above every real one.
int32_t first_minimum(__m256i value, __m256i index) {
  const __m256i cap = _mm256_set1_epi32(1 << 22);
  value = _mm256_max_epi32(_mm256_min_epi32(value, cap),
                           _mm256_sub_epi32(_mm256_setzero_si256(), cap));
  __m256i key = _mm256_add_epi32(_mm256_slli_epi32(value, 8), index);
  __m128i m = _mm_min_epi32(_mm256_castsi256_si128(key),
                            _mm256_extracti128_si256(key, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m) & 255;
}

// c -= (weight * (c - p)) / 262144 on one channel of eight neurons. The
// product equals weight * c - weight * p, since neither overflows (weights
// up to 2^18, channels below 2^12). Truncation toward zero: a negative
// numerator gets 2^18 - 1 added before the arithmetic shift.
void move_channel(int32_t* c, __m256i weight, __m256i p) {
  __m256i v = load(c);
  __m256i x = _mm256_mullo_epi32(weight, _mm256_sub_epi32(v, p));
  __m256i round = _mm256_and_si256(_mm256_srai_epi32(x, 31),
                                   _mm256_set1_epi32(262144 - 1));
  store(c, _mm256_sub_epi32(v, _mm256_srai_epi32(_mm256_add_epi32(x, round), 18)));
}

struct Pixel {
  int32_t a, b, g, r;
};

void move_block(TrainState* s, int32_t slot, __m256i weight, const Pixel& px) {
  move_channel(s->alpha + slot, weight, _mm256_set1_epi32(px.a));
  move_channel(s->blue + slot, weight, _mm256_set1_epi32(px.b));
  move_channel(s->green + slot, weight, _mm256_set1_epi32(px.g));
  move_channel(s->red + slot, weight, _mm256_set1_epi32(px.r));
}

void move_winner(TrainState* s, int32_t slot, const Pixel& px) {
  int32_t alpha = s->alpha_rate;
  s->alpha[slot] -= (alpha * s->alpha[slot] - alpha * px.a) / 1024;
  s->blue[slot] -= (alpha * s->blue[slot] - alpha * px.b) / 1024;
  s->green[slot] -= (alpha * s->green[slot] - alpha * px.g) / 1024;
  s->red[slot] -= (alpha * s->red[slot] - alpha * px.r) / 1024;
}

// Neurons w + 1 .. hi - 1 and lo + 1 .. w - 1, eight at a time; lanes
// outside those ranges get weight 0 and keep their values.
void move_neighbours(TrainState* s, int32_t w, const Pixel& px) {
  int32_t lo = w - s->rad < 0 ? -1 : w - s->rad;
  int32_t hi = w + s->rad > s->palette_size ? s->palette_size : w + s->rad;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int32_t j = w + 1; j < hi; j += 8) {
    __m256i live = _mm256_cmpgt_epi32(
        _mm256_set1_epi32(hi), _mm256_add_epi32(_mm256_set1_epi32(j), lane));
    __m256i weight = _mm256_and_si256(load(s->up_weights + (j - w)), live);
    move_block(s, kLead + j, weight, px);
  }
  for (int32_t top = w - 1; top > lo; top -= 8) {
    int32_t base = top - 7;
    __m256i live = _mm256_cmpgt_epi32(
        _mm256_add_epi32(_mm256_set1_epi32(base), lane), _mm256_set1_epi32(lo));
    __m256i weight = _mm256_and_si256(
        load(s->down_weights + (kDownOrigin - w + base)), live);
    move_block(s, kLead + base, weight, px);
  }
}

void train_one(TrainState* s) {
  const unsigned char* p = s->pixels + s->position;
  Pixel px{p[3] << 4, p[2] << 4, p[1] << 4, p[0] << 4};
  const __m256i pa = _mm256_set1_epi32(px.a), pb = _mm256_set1_epi32(px.b),
                pg = _mm256_set1_epi32(px.g), pr = _mm256_set1_epi32(px.r);
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i best = _mm256_set1_epi32(INT32_MAX), best_at = _mm256_set1_epi32(-1);
  __m256i best_biased = best, biased_at = best_at;

  // Per lane a strict less-than, so each lane keeps its first minimum.
  for (int32_t j = kLead; j < kLead + s->palette_size; j += 8) {
    __m256i dist = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(load(s->alpha + j), pa)),
                         _mm256_abs_epi32(_mm256_sub_epi32(load(s->blue + j), pb))),
        _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(load(s->green + j), pg)),
                         _mm256_abs_epi32(_mm256_sub_epi32(load(s->red + j), pr))));
    __m256i nearer = _mm256_cmpgt_epi32(best, dist);
    best = _mm256_min_epi32(best, dist);
    best_at = _mm256_blendv_epi8(best_at, index, nearer);

    __m256i bias = load(s->bias + j);
    __m256i biased = _mm256_sub_epi32(dist, _mm256_srai_epi32(bias, 12));
    __m256i biased_nearer = _mm256_cmpgt_epi32(best_biased, biased);
    best_biased = _mm256_min_epi32(best_biased, biased);
    biased_at = _mm256_blendv_epi8(biased_at, index, biased_nearer);

    __m256i freq = load(s->freq + j);
    __m256i decay = _mm256_srai_epi32(freq, 10);
    store(s->freq + j, _mm256_sub_epi32(freq, decay));
    store(s->bias + j, _mm256_add_epi32(bias, _mm256_slli_epi32(decay, 10)));
    index = _mm256_add_epi32(index, eight);
  }
  int32_t unbiased = first_minimum(best, best_at);
  int32_t winner = first_minimum(best_biased, biased_at);

  s->freq[kLead + unbiased] += 64;
  s->bias[kLead + unbiased] -= 65536;
  move_winner(s, kLead + winner, px);
  if (s->rad != 0) move_neighbours(s, winner, px);

  s->position += s->step;
  while (s->position >= s->length) s->position -= s->length;
}

// Sixteen distances at once; lanes past the palette give large ones.
__m256i block_distance(const SearchTable& t, int block, __m256i r, __m256i g,
                       __m256i b, __m256i a) {
  int p = 16 * block;
  __m256i dr = _mm256_abs_epi16(_mm256_sub_epi16(load16(t.red + p), r));
  __m256i dg = _mm256_abs_epi16(_mm256_sub_epi16(load16(t.green + p), g));
  __m256i db = _mm256_abs_epi16(_mm256_sub_epi16(load16(t.blue + p), b));
  __m256i da = _mm256_abs_epi16(_mm256_sub_epi16(load16(t.alpha + p), a));
  return _mm256_add_epi16(_mm256_add_epi16(dr, dg), _mm256_add_epi16(db, da));
}

int least(__m256i dist) {
  __m128i m = _mm_min_epu16(_mm256_castsi256_si128(dist),
                            _mm256_extracti128_si256(dist, 1));
  return _mm_cvtsi128_si32(_mm_minpos_epu16(m)) & 0xffff;
}

// Two mask bits per 16-bit lane that holds `value`.
uint32_t lanes_equal(__m256i dist, __m256i value) {
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi16(dist, value)));
}

}  // namespace

void train_avx2(TrainState* state, int64_t samples) {
  for (; samples > 0; --samples) train_one(state);
}

// The block search of search_portable, sixteen lanes to a block.
int search_avx2(int red, int green, int blue, int alpha) {
  const SearchTable& t = search_table;
  const __m256i r = _mm256_set1_epi16(static_cast<int16_t>(red));
  const __m256i g = _mm256_set1_epi16(static_cast<int16_t>(green));
  const __m256i b = _mm256_set1_epi16(static_cast<int16_t>(blue));
  const __m256i a = _mm256_set1_epi16(static_cast<int16_t>(alpha));
  int i0 = lookup_start[green];
  int start = i0 >> 4, lo = start, hi = start;
  __m256i dist[16];
  dist[start] = block_distance(t, start, r, g, b, a);
  int best = least(dist[start]);
  while (hi + 1 < t.blocks && t.block_first_green[hi + 1] - green <= best) {
    ++hi;
    dist[hi] = block_distance(t, hi, r, g, b, a);
    int m = least(dist[hi]);
    if (m < best) best = m;
  }
  while (lo > 0 && green - t.block_last_green[lo - 1] <= best) {
    --lo;
    dist[lo] = block_distance(t, lo, r, g, b, a);
    int m = least(dist[lo]);
    if (m < best) best = m;
  }

  // The first neuron at the best distance from i0 up, and from i0 - 1 down.
  const __m256i value = _mm256_set1_epi16(static_cast<int16_t>(best));
  int shift = 2 * (i0 - 16 * start);
  int up = -1;
  uint32_t mask = lanes_equal(dist[start], value) & (~0u << shift);
  for (int block = start;;) {
    if (mask != 0) {
      up = 16 * block + __builtin_ctz(mask) / 2;
      break;
    }
    if (++block > hi) break;
    mask = lanes_equal(dist[block], value);
  }
  int down = -1;
  mask = lanes_equal(dist[start], value) & ((1u << shift) - 1);
  for (int block = start;;) {
    if (mask != 0) {
      down = 16 * block + (31 - __builtin_clz(mask)) / 2;
      break;
    }
    if (--block < lo) break;
    mask = lanes_equal(dist[block], value);
  }
  if (down < 0 || (up >= 0 && up - i0 <= i0 - 1 - down)) return t.map_index[up];
  return t.map_index[down];
}

}  // namespace nq

#endif  // TONAQ_AVX2_KERNELS
