// SPDX-License-Identifier: MIT
// The AVX2 kernels: the same arithmetic as the portable ones, eight neurons
// to a vector in training and sixteen 16-bit lanes in the colour search,
// laid out as the AVX-512 kernels are: training finds its winners from
// 16-bit channel pairs in keys that carry the position, and moves the
// winner with its neighbours in aligned blocks; the search takes every
// distance from byte pairs and a bitmap of the nearest neurons. This unit
// is compiled for AVX2 and runs only where the CPU has it; the only inline
// code it includes is the kernels' rules, which have internal linkage, so
// none of its code is shared.
#include "neuquant32/neuquant32.h"
#include "neuquant32/neuquant32_kernels.h"
#include "neuquant32/neuquant32_rules.h"

#ifdef TONAQ_AVX2_KERNELS
#include <immintrin.h>

namespace nq {
namespace {

using rules::Pixel;

// Training blocks start at kLead + 8 k, so every load and store is aligned.
__m256i load(const int32_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
void store(int32_t* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// Lane numbers; a function, since a vector constant at namespace scope
// would be built with AVX2 at start-up, on every CPU.
__m256i lanes() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }

// The least of eight keys.
int32_t least_key(__m256i key) {
  __m128i m = _mm_min_epi32(_mm256_castsi256_si128(key), _mm256_extracti128_si256(key, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

// c -= (weight * (c - p)) / 262144 on one channel of eight neurons; the
// product fits, since weights are at most 2^18 and channels below 2^12.
// Truncation toward zero: a negative product gets 2^18 - 1 added before
// the arithmetic shift.
__m256i move_channel(int32_t* c, __m256i weight, __m256i p) {
  __m256i v = load(c);
  __m256i x = _mm256_mullo_epi32(weight, _mm256_sub_epi32(v, p));
  __m256i round = _mm256_and_si256(_mm256_srai_epi32(x, 31), _mm256_set1_epi32(262144 - 1));
  v = _mm256_sub_epi32(v, _mm256_srai_epi32(_mm256_add_epi32(x, round), 18));
  store(c, v);
  return v;
}

__m256i pair(__m256i low, __m256i high) {
  return _mm256_or_si256(low, _mm256_slli_epi32(high, 16));
}

// The channel pairs of the eight slots from `slot`, from the channels.
void pair_channels(TrainState* s, int32_t slot) {
  store(s->alpha_blue + slot, pair(load(s->alpha + slot), load(s->blue + slot)));
  store(s->green_red + slot, pair(load(s->green + slot), load(s->red + slot)));
}

// The winner and its neighbours in one go, block by aligned block: every
// lane takes its weight from the table centred on the winner, which is 0
// outside the neighbourhood, and lanes past the palette get 0 too, so the
// far slots never move. Aligned blocks also let the next sample's loads
// take these stores whole.
void move_neighbourhood(TrainState* s, int32_t w, const Pixel& px) {
  const rules::Reach r = rules::reach_of(w, s->rad, s->palette_size);
  const __m256i pa = _mm256_set1_epi32(px.a), pb = _mm256_set1_epi32(px.b),
                pg = _mm256_set1_epi32(px.g), pr = _mm256_set1_epi32(px.r);
  for (int32_t base = r.first & ~7; base <= r.last; base += 8) {
    __m256i in_palette = _mm256_cmpgt_epi32(_mm256_set1_epi32(s->palette_size - base), lanes());
    __m256i weight = _mm256_and_si256(
        _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(s->centred_weights + kCentre + (base - w))),
        in_palette);
    int32_t slot = kLead + base;
    __m256i alpha = move_channel(s->alpha + slot, weight, pa);
    __m256i blue = move_channel(s->blue + slot, weight, pb);
    __m256i green = move_channel(s->green + slot, weight, pg);
    __m256i red = move_channel(s->red + slot, weight, pr);
    store(s->alpha_blue + slot, pair(alpha, blue));
    store(s->green_red + slot, pair(green, red));
  }
}

// Keys of one block of eight neurons from `j`, folded into the running
// minima, with every neuron's freq and bias decaying on the way.
//
// Each value and its position go into one key, value * 4096 + position,
// so one minimum decides both, the lowest position among equal values;
// rules::key_position reads it back, as positions stay below 256. At this
// scale the biased key is key - (bias >> 12) * 4096, and that amount is
// bias with its low twelve bits cleared: no shift. Real values lie within
// -16384 to 33020 and those of the slots past the palette within 49212 to
// 65532 (see kFarChannel), so the keys fit an int32.
//
// The distance from channel pairs: 16-bit differences of alpha and blue in
// one int, of green and red in another, their absolute values added per
// half (at most 8190, or 32766 past the palette), and the two halves
// summed, times 4096 for the key, by one multiply-add.
struct Search {
  __m256i pixel_ab, pixel_gr;
  __m256i best = _mm256_set1_epi32(INT32_MAX);
  __m256i best_biased = _mm256_set1_epi32(INT32_MAX);

  void block(TrainState* s, int32_t j) {
    const __m256i key_scale = _mm256_set1_epi16(4096);
    __m256i dist_times_4096 = _mm256_madd_epi16(
        _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(load(s->alpha_blue + j), pixel_ab)),
                         _mm256_abs_epi16(_mm256_sub_epi16(load(s->green_red + j), pixel_gr))),
        key_scale);
    __m256i key = _mm256_or_si256(dist_times_4096, load(rules::kPositions.of_slot + j));
    best = _mm256_min_epi32(best, key);
    __m256i bias = load(s->bias + j);
    __m256i biased_key =
        _mm256_sub_epi32(key, _mm256_andnot_si256(_mm256_set1_epi32(4095), bias));
    best_biased = _mm256_min_epi32(best_biased, biased_key);
    // freq loses freq >> 10 and bias gains that times 1024, which is freq
    // with its low ten bits cleared.
    __m256i freq = load(s->freq + j);
    store(s->freq + j, _mm256_sub_epi32(freq, _mm256_srai_epi32(freq, 10)));
    store(s->bias + j,
          _mm256_add_epi32(bias, _mm256_andnot_si256(_mm256_set1_epi32(1023), freq)));
  }
};

void train_one(TrainState* s) {
  const Pixel px = rules::sample_at(*s);
  // Two searches, over even and odd blocks, to halve the chains of minima.
  Search even{_mm256_set1_epi32(px.a | px.b << 16), _mm256_set1_epi32(px.g | px.r << 16)};
  Search odd = even;
  const int32_t end = kLead + s->palette_size;
  int32_t j = kLead;
  for (; j + 8 < end; j += 16) {
    even.block(s, j);
    odd.block(s, j + 8);
  }
  if (j < end) even.block(s, j);
  int32_t unbiased = rules::key_position(least_key(_mm256_min_epi32(even.best, odd.best)));
  int32_t winner =
      rules::key_position(least_key(_mm256_min_epi32(even.best_biased, odd.best_biased)));

  // The reward as whole aligned blocks too: a scalar store inside a block
  // that the next sample loads whole would stall that load until the
  // store reached the cache.
  int32_t reward_block = kLead + (unbiased & ~7);
  __m256i reward_lane = _mm256_cmpeq_epi32(lanes(), _mm256_set1_epi32(unbiased & 7));
  store(s->freq + reward_block,
        _mm256_add_epi32(load(s->freq + reward_block),
                         _mm256_and_si256(reward_lane, _mm256_set1_epi32(64))));
  store(s->bias + reward_block,
        _mm256_sub_epi32(load(s->bias + reward_block),
                         _mm256_and_si256(reward_lane, _mm256_set1_epi32(65536))));
  move_neighbourhood(s, winner, px);

  rules::advance_sample(s);
}

__m256i load16(const uint16_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// Sixteen distances at once from the byte pairs: per byte the larger less
// the smaller value, then the two bytes of each lane added by a
// multiply-add with ones (at most 510), and the two pairs added.
__m256i absolute_difference(__m256i x, __m256i y) {
  return _mm256_sub_epi8(_mm256_max_epu8(x, y), _mm256_min_epu8(x, y));
}

__m256i block_distance(const SearchTable& t, int block, __m256i red_green,
                       __m256i blue_alpha) {
  const __m256i ones = _mm256_set1_epi8(1);
  int p = 16 * block;
  __m256i rg = absolute_difference(load16(t.red_green + p), red_green);
  __m256i ba = absolute_difference(load16(t.blue_alpha + p), blue_alpha);
  return _mm256_add_epi16(_mm256_maddubs_epi16(rg, ones), _mm256_maddubs_epi16(ba, ones));
}

int least(__m256i dist) {
  __m128i m = _mm_min_epu16(_mm256_castsi256_si128(dist), _mm256_extracti128_si256(dist, 1));
  return _mm_cvtsi128_si32(_mm_minpos_epu16(m)) & 0xffff;
}

// A bit per lane of two blocks that holds `best`, the first block's in
// the low half: the compares packed to bytes, which interleaves the
// blocks' quarters, and the quarters put back in order.
uint32_t lanes_at(__m256i first, __m256i second, __m256i best) {
  __m256i bytes = _mm256_packs_epi16(_mm256_cmpeq_epi16(first, best),
                                     _mm256_cmpeq_epi16(second, best));
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_permute4x64_epi64(bytes, _MM_SHUFFLE(3, 1, 2, 0))));
}

}  // namespace

void train_avx2(TrainState* state, int64_t samples) {
  for (int32_t slot = 0; slot < kSlots; slot += 8) pair_channels(state, slot);
  for (; samples > 0; --samples) train_one(state);
}

// The nearest neuron, and among equals the first the walk from
// lookup_start[green] visits: every distance, two blocks at a time into
// two running minima, then a bit per neuron at the least distance, read
// by rules::first_in_walk. Sixteen blocks do not fit the sixteen
// registers, so their distances go to the stack; the bitmap pass reads
// them back. Every distance, rather than those the green bounds allow:
// on photographs the bounds leave about seven blocks of sixteen, and the
// branches that find them cost more than the other nine.
int search_avx2(int red, int green, int blue, int alpha) {
  const SearchTable& t = search_table;
  const __m256i red_green = _mm256_set1_epi16(static_cast<int16_t>(red | green << 8));
  const __m256i blue_alpha = _mm256_set1_epi16(static_cast<int16_t>(blue | alpha << 8));
  // The last block, whose lanes past the palette are pushed above every
  // real distance (1020), and an empty one after it for an odd count.
  __m256i dist[17];
  const int last = t.blocks - 1;
  dist[last] = _mm256_add_epi16(block_distance(t, last, red_green, blue_alpha),
                                load16(t.past_palette + 16 * last));
  dist[last + 1] = _mm256_setzero_si256();
  __m256i nearest = dist[last], nearest_odd = dist[last];
  int k = 0;
  for (; k + 1 < last; k += 2) {
    dist[k] = block_distance(t, k, red_green, blue_alpha);
    dist[k + 1] = block_distance(t, k + 1, red_green, blue_alpha);
    nearest = _mm256_min_epu16(nearest, dist[k]);
    nearest_odd = _mm256_min_epu16(nearest_odd, dist[k + 1]);
  }
  if (k < last) {
    dist[k] = block_distance(t, k, red_green, blue_alpha);
    nearest = _mm256_min_epu16(nearest, dist[k]);
  }
  const __m256i best =
      _mm256_set1_epi16(static_cast<int16_t>(least(_mm256_min_epu16(nearest, nearest_odd))));
  uint64_t at_best[6] = {0, 0, 0, 0, 0, 0};
  for (int j = 0; j <= last; j += 2)
    at_best[1 + j / 4] |= uint64_t{lanes_at(dist[j], dist[j + 1], best)} << (16 * (j % 4));
  return t.map_index[rules::first_in_walk(at_best, lookup_start[green])];
}

}  // namespace nq

#endif  // TONAQ_AVX2_KERNELS
