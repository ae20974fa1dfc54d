// SPDX-License-Identifier: MIT
// The WebAssembly SIMD kernels: the same arithmetic as the portable ones in
// 128-bit vectors, four neurons to a vector in training and sixteen byte
// lanes in the colour search, laid out as the AVX2 kernels are. Training
// finds its winners from 16-bit channel pairs in keys that carry the
// position, and moves the winner with its neighbours in aligned blocks,
// both channels of a pair at once; only the blocks whose freq still decays
// are decayed. The search takes every distance, capped at 255, in bytes,
// and a bitmap of the nearest neurons; from byte pairs in 16-bit lanes when
// no neuron lies within 254. WebAssembly has no run-time test of the CPU:
// the build compiles this unit when it targets SIMD128 (-msimd128), and the
// module then always takes it.
#include "neuquant32/neuquant32.h"
#include "neuquant32/neuquant32_kernels.h"
#include "neuquant32/neuquant32_rules.h"

#ifdef TONAQ_WASM_SIMD_KERNELS
#include <wasm_simd128.h>

namespace nq {
namespace {

using rules::Pixel;

// Training blocks start at kLead + 4 k, so every access is aligned.
v128_t load(const int32_t* p) { return wasm_v128_load(p); }
void store(int32_t* p, v128_t v) { wasm_v128_store(p, v); }

// The least of four keys.
int32_t least_key(v128_t key) {
  v128_t m = wasm_i32x4_min(key, wasm_i32x4_shuffle(key, key, 2, 3, 0, 1));
  m = wasm_i32x4_min(m, wasm_i32x4_shuffle(m, m, 1, 0, 3, 2));
  return wasm_i32x4_extract_lane(m, 0);
}

v128_t pair(v128_t low, v128_t high) {
  return wasm_v128_or(low, wasm_i32x4_shl(high, 16));
}
v128_t low_half(v128_t v) { return wasm_v128_and(v, wasm_i32x4_splat(0xffff)); }
v128_t high_half(v128_t v) { return wasm_u32x4_shr(v, 16); }

// c -= (weight * (c - p)) / 262144 on both channels of four neurons'
// pairs. Weights are never negative, so the quotient toward zero is that
// of weight * |c - p|, shifted, with the sign of c - p; |c - p| < 2^12
// and weight <= 2^18, so each product fits an int32, one channel's in
// each lane, and each quotient the sixteen bits of its channel. The slots
// past the palette, farther off, have weight 0. Every channel stays within
// 0 to 16383, so no lane borrows.
v128_t move_pair(v128_t v, v128_t weight, v128_t p) {
  v128_t d = wasm_i16x8_sub(v, p);
  v128_t magnitude = wasm_i16x8_abs(d);
  v128_t q =
      pair(wasm_u32x4_shr(wasm_i32x4_mul(low_half(magnitude), weight), 18),
           wasm_u32x4_shr(wasm_i32x4_mul(high_half(magnitude), weight), 18));
  // sign(d) x q as (q ^ s) - s, s all ones where d < 0.
  v128_t s = wasm_i16x8_shr(d, 15);
  return wasm_i16x8_sub(v, wasm_i16x8_sub(wasm_v128_xor(q, s), s));
}

// bias as the balance less 1024 x freq, its low twelve bits cleared.
v128_t bias_floor_of(v128_t balance, v128_t freq) {
  return wasm_v128_andnot(wasm_i32x4_sub(balance, wasm_i32x4_shl(freq, 10)),
                          wasm_i32x4_splat(4095));
}

// Whether any of four freq values loses something when it decays.
bool decays(v128_t freq) {
  return wasm_v128_any_true(wasm_i32x4_shr(freq, 10));
}

// While it runs, the kernel keeps the channels in their pairs alone, and
// bias as its balance less 1024 x freq and as the biased keys take it.
// These put the working forms in place for the four slots from `slot`,
// and back.
void enter_slots(TrainState* s, int32_t slot) {
  store(s->alpha_blue + slot,
        pair(load(s->alpha + slot), load(s->blue + slot)));
  store(s->green_red + slot, pair(load(s->green + slot), load(s->red + slot)));
  v128_t freq = load(s->freq + slot);
  v128_t balance =
      wasm_i32x4_add(load(s->bias + slot), wasm_i32x4_shl(freq, 10));
  store(s->balance + slot, balance);
  store(s->bias_floor + slot, bias_floor_of(balance, freq));
}
void leave_slots(TrainState* s, int32_t slot) {
  v128_t ab = load(s->alpha_blue + slot), gr = load(s->green_red + slot);
  store(s->alpha + slot, low_half(ab));
  store(s->blue + slot, high_half(ab));
  store(s->green + slot, low_half(gr));
  store(s->red + slot, high_half(gr));
  store(s->bias + slot,
        wasm_i32x4_sub(load(s->balance + slot),
                       wasm_i32x4_shl(load(s->freq + slot), 10)));
}

// All ones for the first `live` of four lanes, read from kLiveLanes + 4 -
// live.
alignas(16) const int32_t kLiveLanes[8] = {-1, -1, -1, -1};

// The winner and its neighbours in one go, block by aligned block: every
// lane takes its weight from the table centred on the winner, which is 0
// outside the neighbourhood, and lanes past the palette get 0 too, so the
// far slots never move.
void move_neighbourhood(TrainState* s, int32_t w, const Pixel& px) {
  const rules::Reach r = rules::reach_of(w, s->rad, s->palette_size);
  const v128_t pixel_ab = wasm_i32x4_splat(px.a | px.b << 16),
               pixel_gr = wasm_i32x4_splat(px.g | px.r << 16);
  for (int32_t base = r.first & ~3; base <= r.last; base += 4) {
    int32_t live = s->palette_size - base;
    live = live > 4 ? 4 : live;
    v128_t weight =
        wasm_v128_and(wasm_v128_load(s->centred_weights + kCentre + (base - w)),
                      wasm_v128_load(kLiveLanes + 4 - live));
    int32_t slot = kLead + base;
    store(s->alpha_blue + slot,
          move_pair(load(s->alpha_blue + slot), weight, pixel_ab));
    store(s->green_red + slot,
          move_pair(load(s->green_red + slot), weight, pixel_gr));
  }
}

// Keys of one block of four neurons from `j`, folded into the running
// minima: value * 4096 + position, so that one minimum decides both, the
// lowest position among equal values, as in the AVX2 kernel (whose
// comments give the ranges). The biased key takes bias with its low twelve
// bits cleared, kept so in bias_floor. The distance from channel pairs:
// 16-bit differences, their absolute values added per half, and the two
// halves summed, times 4096, by one dot product.
struct Search {
  v128_t pixel_ab, pixel_gr;
  v128_t best = wasm_i32x4_splat(INT32_MAX);
  v128_t best_biased = wasm_i32x4_splat(INT32_MAX);

  void block(const TrainState* s, int32_t j) {
    v128_t halves = wasm_i16x8_add(
        wasm_i16x8_abs(wasm_i16x8_sub(load(s->alpha_blue + j), pixel_ab)),
        wasm_i16x8_abs(wasm_i16x8_sub(load(s->green_red + j), pixel_gr)));
    v128_t key =
        wasm_v128_or(wasm_i32x4_dot_i16x8(halves, wasm_i16x8_splat(4096)),
                     load(rules::kPositions.of_slot + j));
    best = wasm_i32x4_min(best, key);
    best_biased = wasm_i32x4_min(best_biased,
                                 wasm_i32x4_sub(key, load(s->bias_floor + j)));
  }
};

// Every neuron's freq loses freq >> 10 a sample, and its bias gains that
// times 1024. Below 1024 freq loses nothing, so only the blocks in
// `decaying` (bit k for the block of neurons 4 k to 4 k + 3) are touched;
// the set may hold blocks that no longer decay, which still_decaying
// drops now and then.
void decay(TrainState* s, uint64_t decaying) {
  for (uint64_t set = decaying; set != 0; set &= set - 1) {
    int32_t slot = kLead + 4 * __builtin_ctzll(set);
    v128_t freq = load(s->freq + slot);
    freq = wasm_i32x4_sub(freq, wasm_i32x4_shr(freq, 10));
    store(s->freq + slot, freq);
    store(s->bias_floor + slot, bias_floor_of(load(s->balance + slot), freq));
  }
}
uint64_t still_decaying(const TrainState* s, uint64_t decaying) {
  for (uint64_t set = decaying; set != 0; set &= set - 1)
    if (!decays(load(s->freq + kLead + 4 * __builtin_ctzll(set))))
      decaying &= ~(uint64_t{1} << __builtin_ctzll(set));
  return decaying;
}
// Samples between two calls of still_decaying.
constexpr int64_t kDecayingCheckInterval = 32;

// The reward of the unbiased winner u, as a whole aligned block, so that
// the next sample's loads take the store whole. Returns the set of
// decaying blocks with u's in it if its freq now loses something.
uint64_t reward(TrainState* s, int32_t u, uint64_t decaying) {
  int32_t slot = kLead + (u & ~3);
  v128_t lane =
      wasm_i32x4_eq(wasm_i32x4_make(0, 1, 2, 3), wasm_i32x4_splat(u & 3));
  v128_t freq = wasm_i32x4_add(load(s->freq + slot),
                               wasm_v128_and(lane, wasm_i32x4_splat(64)));
  store(s->freq + slot, freq);
  store(s->bias_floor + slot, bias_floor_of(load(s->balance + slot), freq));
  return decays(freq) ? decaying | uint64_t{1} << (u >> 2) : decaying;
}

uint64_t train_one(TrainState* s, uint64_t decaying) {
  const Pixel px = rules::sample_at(*s);
  // Two searches, over even and odd blocks, to halve the chains of minima.
  Search even{wasm_i32x4_splat(px.a | px.b << 16),
              wasm_i32x4_splat(px.g | px.r << 16)};
  Search odd = even;
  const int32_t end = kLead + s->palette_size;
  int32_t j = kLead;
  for (; j + 4 < end; j += 8) {
    even.block(s, j);
    odd.block(s, j + 4);
  }
  if (j < end) even.block(s, j);
  int32_t unbiased =
      rules::key_position(least_key(wasm_i32x4_min(even.best, odd.best)));
  int32_t winner = rules::key_position(
      least_key(wasm_i32x4_min(even.best_biased, odd.best_biased)));
  // The keys took bias as it was before this sample's decay.
  decay(s, decaying);
  decaying = reward(s, unbiased, decaying);
  move_neighbourhood(s, winner, px);

  rules::advance_sample(s);
  return decaying;
}

}  // namespace

void train_wasm_simd(TrainState* state, int64_t samples) {
  uint64_t decaying = 0;
  for (int32_t slot = 0; slot < kSlots; slot += 4) enter_slots(state, slot);
  for (int32_t block = 0; 4 * block < state->palette_size; ++block)
    if (decays(load(state->freq + kLead + 4 * block)))
      decaying |= uint64_t{1} << block;
  for (int64_t n = 1; n <= samples; ++n) {
    decaying = train_one(state, decaying);
    if (n % kDecayingCheckInterval == 0)
      decaying = still_decaying(state, decaying);
  }
  for (int32_t slot = 0; slot < kSlots; slot += 4) leave_slots(state, slot);
}

namespace {

v128_t load16(const uint16_t* p) { return wasm_v128_load(p); }
v128_t load_bytes(const uint8_t* p) { return wasm_v128_load(p); }

// |x - y| per byte: one of the two saturating differences is 0.
v128_t byte_distance(v128_t x, v128_t y) {
  return wasm_v128_or(wasm_u8x16_sub_sat(x, y), wasm_u8x16_sub_sat(y, x));
}

// Eight distances at once from the byte pairs: per byte the absolute
// difference, then the two bytes of each lane added (at most 510), and
// the two pairs added.
v128_t block_distance(const SearchTable& t, int p, v128_t red_green,
                      v128_t blue_alpha) {
  return wasm_i16x8_add(wasm_u16x8_extadd_pairwise_u8x16(
                            byte_distance(load16(t.red_green + p), red_green)),
                        wasm_u16x8_extadd_pairwise_u8x16(byte_distance(
                            load16(t.blue_alpha + p), blue_alpha)));
}

int least_u16(v128_t v) {
  v = wasm_u16x8_min(v, wasm_i32x4_shuffle(v, v, 2, 3, 0, 1));
  v = wasm_u16x8_min(v, wasm_i32x4_shuffle(v, v, 1, 0, 3, 2));
  v = wasm_u16x8_min(v, wasm_u32x4_shr(v, 16));
  return wasm_u16x8_extract_lane(v, 0);
}

// The nearest neuron, and among equals the first the walk from
// lookup_start[green] visits, from every 16-bit distance, eight neurons
// to a vector: the least of them, then a bit per neuron at that distance,
// read by rules::nearest_map_index. Only for pixels no neuron lies within 254
// of, so kept out of line, away from the byte search.
[[gnu::noinline, gnu::cold]] int search_wasm_simd_wide(const SearchTable& t,
                                                       int red, int green,
                                                       int blue, int alpha) {
  const v128_t red_green =
      wasm_i16x8_splat(static_cast<int16_t>(red | green << 8));
  const v128_t blue_alpha =
      wasm_i16x8_splat(static_cast<int16_t>(blue | alpha << 8));
  // Lanes past the palette are pushed above every real distance (1020).
  const int vectors = 2 * t.blocks;
  v128_t dist[32];
  v128_t nearest = wasm_i16x8_splat(-1);
  for (int k = 0; k < vectors; ++k) {
    dist[k] = wasm_i16x8_add(block_distance(t, 8 * k, red_green, blue_alpha),
                             load16(t.past_palette + 8 * k));
    nearest = wasm_u16x8_min(nearest, dist[k]);
  }
  const v128_t best =
      wasm_i16x8_splat(static_cast<int16_t>(least_u16(nearest)));
  uint64_t at_best[6] = {0, 0, 0, 0, 0, 0};
  for (int k = 0; k < vectors; ++k)
    at_best[1 + k / 8] |=
        uint64_t{wasm_i16x8_bitmask(wasm_i16x8_eq(dist[k], best))}
        << (8 * (k % 8));
  return rules::nearest_map_index(t, at_best, green);
}

// The distances of 16 neurons from `p` on, each capped at 255: every
// channel's difference added with saturation, so a distance below 255 is
// exact and a greater one reads 255. Lanes past the palette read 255;
// with `whole_palette` there are none, and nothing is added for them.
template <bool whole_palette>
v128_t capped_distances(const SearchTable& t, int p, v128_t red, v128_t green,
                        v128_t blue, v128_t alpha) {
  v128_t rg =
      wasm_u8x16_add_sat(byte_distance(load_bytes(t.red_bytes + p), red),
                         byte_distance(load_bytes(t.green_bytes + p), green));
  v128_t ba =
      wasm_u8x16_add_sat(byte_distance(load_bytes(t.blue_bytes + p), blue),
                         byte_distance(load_bytes(t.alpha_bytes + p), alpha));
  v128_t sum = wasm_u8x16_add_sat(rg, ba);
  return whole_palette ? sum
                       : wasm_u8x16_add_sat(sum, load_bytes(t.far_bytes + p));
}

// The least of 16 bytes.
int least_byte(v128_t v) {
  v = wasm_u8x16_min(v, wasm_i32x4_shuffle(v, v, 2, 3, 0, 1));
  v = wasm_u8x16_min(v, wasm_i32x4_shuffle(v, v, 1, 0, 3, 2));
  v = wasm_u8x16_min(v, wasm_u32x4_shr(v, 16));
  v = wasm_u8x16_min(v, wasm_u16x8_shr(v, 8));
  return wasm_u8x16_extract_lane(v, 0);
}

// The byte search over kVectors vectors of 16 neurons, or over those the
// table holds where kVectors is 0; kWholePalette for 256 neurons.
template <int kVectors, bool kWholePalette>
int search_bytes(const SearchTable& t, int red, int green, int blue,
                 int alpha) {
  const int vectors = kVectors != 0 ? kVectors : t.blocks;
  const v128_t r = wasm_i8x16_splat(static_cast<int8_t>(red)),
               g = wasm_i8x16_splat(static_cast<int8_t>(green)),
               b = wasm_i8x16_splat(static_cast<int8_t>(blue)),
               a = wasm_i8x16_splat(static_cast<int8_t>(alpha));
  v128_t dist[16];
  v128_t nearest = wasm_i8x16_splat(-1);
  for (int k = 0; k < vectors; ++k) {
    dist[k] = capped_distances<kWholePalette>(t, 16 * k, r, g, b, a);
    nearest = wasm_u8x16_min(nearest, dist[k]);
  }
  const int least = least_byte(nearest);
  if (least == 255) return search_wasm_simd_wide(t, red, green, blue, alpha);
  const v128_t best = wasm_i8x16_splat(static_cast<int8_t>(least));
  uint64_t at_best[6] = {0, 0, 0, 0, 0, 0};
  for (int k = 0; k < vectors; ++k)
    at_best[1 + k / 4] |=
        uint64_t{wasm_i8x16_bitmask(wasm_i8x16_eq(dist[k], best))}
        << (16 * (k % 4));
  return rules::nearest_map_index(t, at_best, green);
}

}  // namespace

// The search for `table`: the nearest neuron, and among equals the first
// the walk from lookup_start[green] visits. Most pixels lie within 254 of some neuron,
// and then distances capped at 255 in bytes decide exactly: the least
// capped distance is the least distance, and the neurons that have it are
// those at the best distance. A bit per such neuron goes to
// rules::nearest_map_index. Only when every distance reaches 255 does the
// search take the 16-bit distances.
SearchFunction search_wasm_simd_for_table(const SearchTable& table) {
  // A whole palette, the common case, with a count the compiler knows.
  if (table.whole_palette) return search_bytes<16, true>;
  if (table.blocks == 16) return search_bytes<16, false>;
  return search_bytes<0, false>;
}

}  // namespace nq

#endif  // TONAQ_WASM_SIMD_KERNELS
