// SPDX-License-Identifier: MIT
// The AVX-512 kernels: the same arithmetic as the portable ones, sixteen
// neurons to a vector in training and 64 byte lanes in the colour search,
// or 32 16-bit lanes for a pixel no neuron lies within 254 of. The search
// keeps its bitmap of the nearest neurons in mask registers; training
// packs value and position into one key instead, which takes one reduction
// per winner where masks would take two. This unit is compiled for AVX-512
// F, BW, VL and DQ and runs only where the CPU and the operating system
// support them; the only inline code it includes is the kernels' rules,
// which have internal linkage, so none of its code is shared.
#include "neuquant32/neuquant32.h"
#include "neuquant32/neuquant32_kernels.h"
#include "neuquant32/neuquant32_rules.h"

#ifdef TONAQ_AVX512_KERNELS
// GCC 12's AVX-512 headers start some results from an undefined vector,
// which the uninitialized warnings take for a read of one (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

namespace nq {
namespace {

__m512i load(const int32_t* p) {
  return _mm512_load_si512(reinterpret_cast<const void*>(p));
}
void store(int32_t* p, __m512i v) {
  _mm512_store_si512(reinterpret_cast<void*>(p), v);
}

using rules::Pixel;

// The least of sixteen keys.
int32_t least_key(__m512i key) { return _mm512_reduce_min_epi32(key); }

// c -= (weight * (c - p)) / 262144 on one channel of sixteen neurons; the
// product fits, since weights are at most 2^18 and channels below 2^12.
// Truncation toward zero: a negative product gets 2^18 - 1 added before
// the arithmetic shift.
__m512i move_channel(int32_t* c, __m512i weight, __m512i p) {
  __m512i v = load(c);
  __m512i x = _mm512_mullo_epi32(weight, _mm512_sub_epi32(v, p));
  __mmask16 negative = _mm512_movepi32_mask(x);
  x = _mm512_mask_add_epi32(x, negative, x, _mm512_set1_epi32(262144 - 1));
  v = _mm512_sub_epi32(v, _mm512_srai_epi32(x, 18));
  store(c, v);
  return v;
}

__m512i pair(__m512i low, __m512i high) {
  return _mm512_or_si512(low, _mm512_slli_epi32(high, 16));
}

// The channel pairs of the sixteen slots from `slot`, from the channels.
void pair_channels(TrainState* s, int32_t slot) {
  store(s->alpha_blue + slot, pair(load(s->alpha + slot), load(s->blue + slot)));
  store(s->green_red + slot, pair(load(s->green + slot), load(s->red + slot)));
}

// The winner and its neighbours in one go, block by aligned block: every
// lane takes its weight from the table centred on the winner, which is 0
// outside the neighbourhood, and lanes past the palette are masked off, so
// the far values there never enter a product. Aligned blocks also let the
// next sample's loads take these stores whole.
void move_neighbourhood(TrainState* s, int32_t w, const Pixel& px) {
  const rules::Reach r = rules::reach_of(w, s->rad, s->palette_size);
  const int32_t first = r.first, last = r.last;
  const __m512i pa = _mm512_set1_epi32(px.a), pb = _mm512_set1_epi32(px.b),
                pg = _mm512_set1_epi32(px.g), pr = _mm512_set1_epi32(px.r);
  for (int32_t base = first & ~15; base <= last; base += 16) {
    int32_t live = s->palette_size - base;
    __mmask16 in_palette = live >= 16 ? 0xffff : (1u << live) - 1;
    __m512i weight = _mm512_maskz_loadu_epi32(
        in_palette, s->centred_weights + kCentre + (base - w));
    int32_t slot = kLead + base;
    __m512i alpha = move_channel(s->alpha + slot, weight, pa);
    __m512i blue = move_channel(s->blue + slot, weight, pb);
    __m512i green = move_channel(s->green + slot, weight, pg);
    __m512i red = move_channel(s->red + slot, weight, pr);
    store(s->alpha_blue + slot, pair(alpha, blue));
    store(s->green_red + slot, pair(green, red));
  }
}

// Keys of one block of sixteen neurons from `j`, folded into the running
// minima, with every neuron's freq and bias decaying on the way.
//
// Each value and its position go into one key, value * 256 + position,
// so one minimum decides both, the lowest position among equal values.
// Real values lie within -16384 to 33020 and those of the slots past the
// palette within 49212 to 65532 (see kFarChannel), so the keys fit; blocks
// never reach past slot kLead + 255, so positions fit their eight bits.
//
// The distance from channel pairs: 16-bit differences of alpha and blue in
// one int, of green and red in another, their absolute values added per
// half (at most 8190, or 32766 past the palette), and the two halves
// summed, times 256 for the key, by one multiply-add.
struct Search {
  __m512i pixel_ab, pixel_gr;
  __m512i best = _mm512_set1_epi32(INT32_MAX);
  __m512i best_biased = _mm512_set1_epi32(INT32_MAX);

  void block(TrainState* s, int32_t j) {
    const __m512i key_scale = _mm512_set1_epi16(256);
    __m512i dist_times_256 = _mm512_madd_epi16(
        _mm512_add_epi16(_mm512_abs_epi16(_mm512_sub_epi16(load(s->alpha_blue + j), pixel_ab)),
                         _mm512_abs_epi16(_mm512_sub_epi16(load(s->green_red + j), pixel_gr))),
        key_scale);
    __m512i key = _mm512_or_si512(dist_times_256, load(rules::kPositions.of_slot + j));
    best = _mm512_min_epi32(best, key);
    // (bias >> 12) * 256 is bias >> 4 with its low eight bits cleared.
    __m512i bias = load(s->bias + j);
    __m512i biased_key = _mm512_sub_epi32(
        key, _mm512_andnot_si512(_mm512_set1_epi32(255), _mm512_srai_epi32(bias, 4)));
    best_biased = _mm512_min_epi32(best_biased, biased_key);
    // freq loses freq >> 10 and bias gains that times 1024, which is freq
    // with its low ten bits cleared.
    __m512i freq = load(s->freq + j);
    store(s->freq + j, _mm512_sub_epi32(freq, _mm512_srai_epi32(freq, 10)));
    store(s->bias + j,
          _mm512_add_epi32(bias, _mm512_andnot_si512(_mm512_set1_epi32(1023), freq)));
  }
};

void train_one(TrainState* s) {
  const Pixel px = rules::sample_at(*s);
  // Two searches, over even and odd blocks, to halve the chains of minima.
  Search even{_mm512_set1_epi32(px.a | px.b << 16), _mm512_set1_epi32(px.g | px.r << 16)};
  Search odd = even;
  const int32_t end = kLead + s->palette_size;
  int32_t j = kLead;
  for (; j + 16 < end; j += 32) {
    even.block(s, j);
    odd.block(s, j + 16);
  }
  if (j < end) even.block(s, j);
  __m512i best[2] = {even.best, odd.best};
  __m512i best_biased[2] = {even.best_biased, odd.best_biased};
  int32_t unbiased = rules::key_position(least_key(_mm512_min_epi32(best[0], best[1])));
  int32_t winner = rules::key_position(least_key(_mm512_min_epi32(best_biased[0], best_biased[1])));

  // The reward as whole aligned blocks too: a scalar store inside a block
  // that the next sample loads whole would stall that load until the
  // store reached the cache.
  int32_t reward_block = kLead + (unbiased & ~15);
  __mmask16 reward_lane = static_cast<__mmask16>(1u << (unbiased & 15));
  store(s->freq + reward_block,
        _mm512_mask_add_epi32(load(s->freq + reward_block), reward_lane,
                              load(s->freq + reward_block), _mm512_set1_epi32(64)));
  store(s->bias + reward_block,
        _mm512_mask_sub_epi32(load(s->bias + reward_block), reward_lane,
                              load(s->bias + reward_block), _mm512_set1_epi32(65536)));
  move_neighbourhood(s, winner, px);

  rules::advance_sample(s);
}

__m512i load16(const uint16_t* p) {
  return _mm512_load_si512(reinterpret_cast<const void*>(p));
}

// Thirty-two distances at once from the byte pairs: per byte the larger
// less the smaller value, then the two bytes of each lane added by a
// multiply-add with ones (at most 510), and the two pairs added.
__m512i absolute_difference(__m512i x, __m512i y) {
  return _mm512_sub_epi8(_mm512_max_epu8(x, y), _mm512_min_epu8(x, y));
}

__m512i wide_block_distance(const SearchTable& t, int block, __m512i red_green,
                            __m512i blue_alpha) {
  const __m512i ones = _mm512_set1_epi8(1);
  int p = 32 * block;
  __m512i rg = absolute_difference(load16(t.red_green + p), red_green);
  __m512i ba = absolute_difference(load16(t.blue_alpha + p), blue_alpha);
  return _mm512_add_epi16(_mm512_maddubs_epi16(rg, ones), _mm512_maddubs_epi16(ba, ones));
}

int least(__m512i dist) {
  __m256i m = _mm256_min_epu16(_mm512_castsi512_si256(dist),
                               _mm512_extracti64x4_epi64(dist, 1));
  __m128i n = _mm_min_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  return _mm_cvtsi128_si32(_mm_minpos_epu16(n)) & 0xffff;
}

}  // namespace

void train_avx512(TrainState* state, int64_t samples) {
  for (int32_t slot = 0; slot < kSlots; slot += 16) pair_channels(state, slot);
  for (; samples > 0; --samples) train_one(state);
}

namespace {

// The nearest neuron, and among equals the first the walk from
// lookup_start[green] visits (i0, i0 - 1, i0 + 1, i0 - 2, ...): every
// distance at once, then a bit per neuron at the least distance, and the
// first such bit from i0 up and from i0 - 1 down. For `wide_blocks` known
// at compile time, so that every block's distances stay in a register.
template <int wide_blocks>
int search_blocks(const SearchTable& t, int red, int green, int blue,
                  int alpha) {
  const __m512i red_green = _mm512_set1_epi16(static_cast<int16_t>(red | green << 8));
  const __m512i blue_alpha = _mm512_set1_epi16(static_cast<int16_t>(blue | alpha << 8));
  __m512i dist[wide_blocks];
  for (int k = 0; k < wide_blocks; ++k)
    dist[k] = wide_block_distance(t, k, red_green, blue_alpha);
  // Lanes past the palette: pushed above every real distance (1020).
  dist[wide_blocks - 1] = _mm512_mask_add_epi16(
      dist[wide_blocks - 1], _cvtu32_mask32(t.last_wide_block_far_lanes),
      dist[wide_blocks - 1], _mm512_set1_epi16(2048));
  // The least distance over the blocks as a tree, for a short chain.
  __m512i nearest[wide_blocks];
  for (int k = 0; k < wide_blocks; ++k) nearest[k] = dist[k];
  for (int step = 1; step < wide_blocks; step *= 2)
    for (int k = 0; k + step < wide_blocks; k += 2 * step)
      nearest[k] = _mm512_min_epu16(nearest[k], nearest[k + step]);
  const __m512i best = _mm512_set1_epi16(static_cast<int16_t>(least(nearest[0])));
  // A bit per neuron at the least distance, as rules::nearest_map_index reads
  // it.
  uint64_t at_best[6] = {0, 0, 0, 0, 0, 0};
  for (int k = 0; k < wide_blocks; ++k)
    at_best[1 + k / 2] |=
        uint64_t{_cvtmask32_u32(_mm512_cmpeq_epi16_mask(dist[k], best))} << (32 * (k % 2));
  return rules::nearest_map_index(t, at_best, green);
}

// The 16-bit search for the current table; only for pixels no neuron
// lies within 254 of, so kept out of line, away from the byte search.
[[gnu::noinline, gnu::cold]] int search_avx512_wide(const SearchTable& t,
                                                    int red, int green,
                                                    int blue, int alpha) {
  switch ((t.blocks + 1) / 2) {
    case 1:
      return search_blocks<1>(t, red, green, blue, alpha);
    case 2:
      return search_blocks<2>(t, red, green, blue, alpha);
    case 3:
      return search_blocks<3>(t, red, green, blue, alpha);
    case 4:
      return search_blocks<4>(t, red, green, blue, alpha);
    case 5:
      return search_blocks<5>(t, red, green, blue, alpha);
    case 6:
      return search_blocks<6>(t, red, green, blue, alpha);
    case 7:
      return search_blocks<7>(t, red, green, blue, alpha);
    default:
      return search_blocks<8>(t, red, green, blue, alpha);
  }
}

__m512i load_bytes(const uint8_t* p) {
  return _mm512_load_si512(reinterpret_cast<const void*>(p));
}

// |x - y| per byte: one of the two saturating differences is 0.
__m512i byte_distance(__m512i x, __m512i y) {
  return _mm512_or_si512(_mm512_subs_epu8(x, y), _mm512_subs_epu8(y, x));
}

// The distances of 64 neurons from `p` on, each capped at 255: every
// channel's difference added with saturation, so a distance below 255 is
// exact and a greater one reads 255. Lanes past the palette read 255;
// with `whole_palette` there are none, and nothing is added for them.
template <bool whole_palette>
__m512i capped_distances(const SearchTable& t, int p, __m512i red, __m512i green,
                         __m512i blue, __m512i alpha) {
  __m512i rg = _mm512_adds_epu8(byte_distance(load_bytes(t.red_bytes + p), red),
                                byte_distance(load_bytes(t.green_bytes + p), green));
  __m512i ba = _mm512_adds_epu8(byte_distance(load_bytes(t.blue_bytes + p), blue),
                                byte_distance(load_bytes(t.alpha_bytes + p), alpha));
  __m512i sum = _mm512_adds_epu8(rg, ba);
  return whole_palette ? sum : _mm512_adds_epu8(sum, load_bytes(t.far_bytes + p));
}

// The least of 64 bytes.
int least_byte(__m512i v) {
  __m256i m = _mm256_min_epu8(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  __m128i n = _mm_min_epu8(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  n = _mm_min_epu8(n, _mm_srli_epi16(n, 8));
  return _mm_cvtsi128_si32(_mm_minpos_epu16(_mm_and_si128(n, _mm_set1_epi16(0xff)))) & 0xffff;
}

// The nearest neuron as search_blocks finds it, from distances capped at
// 255 in bytes, 64 neurons to a vector: below 255 the least capped
// distance is the least distance, and the neurons that have it are those
// at the best distance, a mask of 64 bits per vector, which is just the
// bitmap rules::nearest_map_index reads. Only when every distance reaches
// 255 does the 16-bit search decide. `whole_palette` for 256 neurons.
template <int vectors, bool whole_palette = false>
int search_bytes(const SearchTable& t, int red, int green, int blue,
                 int alpha) {
  const __m512i r = _mm512_set1_epi8(static_cast<char>(red)),
                g = _mm512_set1_epi8(static_cast<char>(green)),
                b = _mm512_set1_epi8(static_cast<char>(blue)),
                a = _mm512_set1_epi8(static_cast<char>(alpha));
  __m512i dist[vectors];
  for (int k = 0; k < vectors; ++k)
    dist[k] = capped_distances<whole_palette>(t, 64 * k, r, g, b, a);
  __m512i nearest[vectors];
  for (int k = 0; k < vectors; ++k) nearest[k] = dist[k];
  for (int step = 1; step < vectors; step *= 2)
    for (int k = 0; k + step < vectors; k += 2 * step)
      nearest[k] = _mm512_min_epu8(nearest[k], nearest[k + step]);
  const int least = least_byte(nearest[0]);
  if (least == 255) return search_avx512_wide(t, red, green, blue, alpha);
  const __m512i best = _mm512_set1_epi8(static_cast<char>(least));
  uint64_t at_best[6] = {0, 0, 0, 0, 0, 0};
  for (int k = 0; k < vectors; ++k)
    at_best[1 + k] = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(dist[k], best));
  return rules::nearest_map_index(t, at_best, green);
}

}  // namespace

SearchFunction search_avx512_for_table(const SearchTable& table) {
  if (table.whole_palette) return search_bytes<4, true>;
  switch ((table.blocks + 3) / 4) {
    case 1: return search_bytes<1>;
    case 2: return search_bytes<2>;
    case 3: return search_bytes<3>;
    default: return search_bytes<4>;
  }
}

}  // namespace nq

#endif  // TONAQ_AVX512_KERNELS
