// SPDX-License-Identifier: MIT
// The AVX2 kernels: the same arithmetic as the portable ones, eight neurons
// to a vector in training and 32 byte lanes in the colour search, laid
// out as the AVX-512 kernels are: training finds its winners from
// 16-bit channel pairs in keys that carry the position, and moves the
// winner with its neighbours in aligned blocks, both channels of a pair at
// once; only the blocks whose freq still decays are decayed. The search
// takes every distance, capped at 255, in bytes, 32 neurons to a vector,
// and a bitmap of the nearest neurons; from byte pairs in 16-bit lanes
// when no neuron lies within 254. This unit is compiled for AVX2 and runs
// only where the CPU has it; the only inline code it includes is the
// kernels' rules, which have internal linkage, so none of its code is
// shared.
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

// c -= (weight * (c - p)) / 262144 on both channels of eight neurons'
// pairs, in 16-bit lanes. Weights are never negative, so the quotient
// toward zero is that of weight * |c - p|, shifted, with the sign of c -
// p. And as |c - p| < 2^12 and weight <= 2^18, that product shifted by
// 16 fits sixteen bits: the high half of |c - p| times the weight's low
// sixteen bits, plus |c - p| times its high bits (at most 4), which
// carry nothing into the low half. Two more bits of shift give the
// quotient. The slots past the palette, farther off, have weight 0.
// Every channel stays within 0 to 16383, so no lane borrows.
__m256i move_pair(__m256i v, __m256i weight_low, __m256i weight_high, __m256i p) {
  __m256i d = _mm256_sub_epi16(v, p);
  __m256i magnitude = _mm256_abs_epi16(d);
  __m256i q = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(magnitude, weight_low),
                                                 _mm256_mullo_epi16(magnitude, weight_high)),
                                2);
  return _mm256_sub_epi16(v, _mm256_sign_epi16(q, d));
}

__m256i pair(__m256i low, __m256i high) {
  return _mm256_or_si256(low, _mm256_slli_epi32(high, 16));
}

__m256i low_half(__m256i v) { return _mm256_and_si256(v, _mm256_set1_epi32(0xffff)); }
__m256i high_half(__m256i v) { return _mm256_srli_epi32(v, 16); }

// bias as the balance less 1024 x freq, its low twelve bits cleared.
__m256i bias_floor_of(__m256i balance, __m256i freq) {
  return _mm256_andnot_si256(_mm256_set1_epi32(4095),
                             _mm256_sub_epi32(balance, _mm256_slli_epi32(freq, 10)));
}

// Whether any of eight freq values loses something when it decays.
bool decays(__m256i freq) {
  return !_mm256_testz_si256(_mm256_srai_epi32(freq, 10), _mm256_set1_epi32(-1));
}

// While it runs, the kernel keeps the channels in their pairs alone, and
// bias as its balance less 1024 x freq and as the biased keys take it.
// These put the working forms in place for the eight slots from `slot`,
// and back.
void enter_slots(TrainState* s, int32_t slot) {
  store(s->alpha_blue + slot, pair(load(s->alpha + slot), load(s->blue + slot)));
  store(s->green_red + slot, pair(load(s->green + slot), load(s->red + slot)));
  __m256i freq = load(s->freq + slot);
  __m256i balance = _mm256_add_epi32(load(s->bias + slot), _mm256_slli_epi32(freq, 10));
  store(s->balance + slot, balance);
  store(s->bias_floor + slot, bias_floor_of(balance, freq));
}
void leave_slots(TrainState* s, int32_t slot) {
  __m256i ab = load(s->alpha_blue + slot), gr = load(s->green_red + slot);
  store(s->alpha + slot, low_half(ab));
  store(s->blue + slot, high_half(ab));
  store(s->green + slot, low_half(gr));
  store(s->red + slot, high_half(gr));
  store(s->bias + slot,
        _mm256_sub_epi32(load(s->balance + slot), _mm256_slli_epi32(load(s->freq + slot), 10)));
}

// All ones for the first `live` of eight lanes, read from kLiveLanes + 8 -
// live: a load where a broadcast and compare would take the vector units.
alignas(64) const int32_t kLiveLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1};

// The winner and its neighbours in one go, block by aligned block: every
// lane takes its weight from the table centred on the winner, which is 0
// outside the neighbourhood, and lanes past the palette get 0 too, so the
// far slots never move. Aligned blocks also let the next sample's loads
// take these stores whole.
void move_neighbourhood(TrainState* s, int32_t w, const Pixel& px) {
  const rules::Reach r = rules::reach_of(w, s->rad, s->palette_size);
  const __m256i pixel_ab = _mm256_set1_epi32(px.a | px.b << 16),
                pixel_gr = _mm256_set1_epi32(px.g | px.r << 16);
  for (int32_t base = r.first & ~7; base <= r.last; base += 8) {
    int32_t live = s->palette_size - base;
    live = live > 8 ? 8 : live;
    __m256i in_palette =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLiveLanes + 8 - live));
    auto weight = [&](const int32_t* table) {
      return _mm256_and_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + kCentre + (base - w))),
          in_palette);
    };
    __m256i low = weight(s->centred_low_pairs), high = weight(s->centred_high_pairs);
    int32_t slot = kLead + base;
    store(s->alpha_blue + slot, move_pair(load(s->alpha_blue + slot), low, high, pixel_ab));
    store(s->green_red + slot, move_pair(load(s->green_red + slot), low, high, pixel_gr));
  }
}

// Keys of one block of eight neurons from `j`, folded into the running
// minima.
//
// Each value and its position go into one key, value * 4096 + position,
// so one minimum decides both, the lowest position among equal values;
// rules::key_position reads it back, as positions stay below 256. At this
// scale the biased key is key - (bias >> 12) * 4096, and that amount is
// bias with its low twelve bits cleared, kept so in bias_floor. Real
// values lie within -16384 to 33020 and those of the slots past the
// palette within 49212 to 65532 (see kFarChannel), so the keys fit an
// int32.
//
// The distance from channel pairs: 16-bit differences of alpha and blue in
// one int, of green and red in another, their absolute values added per
// half (at most 8190, or 32766 past the palette), and the two halves
// summed, times 4096 for the key, by one multiply-add.
struct Search {
  __m256i pixel_ab, pixel_gr;
  __m256i best = _mm256_set1_epi32(INT32_MAX);
  __m256i best_biased = _mm256_set1_epi32(INT32_MAX);

  void block(const TrainState* s, int32_t j) {
    const __m256i key_scale = _mm256_set1_epi16(4096);
    __m256i dist_times_4096 = _mm256_madd_epi16(
        _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(load(s->alpha_blue + j), pixel_ab)),
                         _mm256_abs_epi16(_mm256_sub_epi16(load(s->green_red + j), pixel_gr))),
        key_scale);
    __m256i key = _mm256_or_si256(dist_times_4096, load(rules::kPositions.of_slot + j));
    best = _mm256_min_epi32(best, key);
    best_biased = _mm256_min_epi32(best_biased, _mm256_sub_epi32(key, load(s->bias_floor + j)));
  }
};

// Every neuron's freq loses freq >> 10 a sample, and its bias gains that
// times 1024. Below 1024 freq loses nothing, and with many colours most
// neurons stay there: only the blocks in `decaying` (bit k for the block
// of neurons 8 k to 8 k + 7) may hold a freq that still loses, so only
// they are touched. A block in the set whose freq all lose nothing
// decays by 0, so the set may hold more than it must; still_decaying
// drops those blocks now and then rather than on every sample.
void decay(TrainState* s, uint32_t decaying) {
  for (uint32_t set = decaying; set != 0; set &= set - 1) {
    int32_t slot = kLead + 8 * __builtin_ctz(set);
    __m256i freq = load(s->freq + slot);
    freq = _mm256_sub_epi32(freq, _mm256_srai_epi32(freq, 10));
    store(s->freq + slot, freq);
    store(s->bias_floor + slot, bias_floor_of(load(s->balance + slot), freq));
  }
}
uint32_t still_decaying(const TrainState* s, uint32_t decaying) {
  for (uint32_t set = decaying; set != 0; set &= set - 1)
    if (!decays(load(s->freq + kLead + 8 * __builtin_ctz(set))))
      decaying &= ~(1u << __builtin_ctz(set));
  return decaying;
}
// Samples between two calls of still_decaying.
constexpr int64_t kDecayingCheckInterval = 32;

// The reward of the unbiased winner u, as whole aligned blocks too: a
// scalar store inside a block that the next sample loads whole would
// stall that load until the store reached the cache. Returns the set of
// decaying blocks with u's in it if its freq now loses something.
uint32_t reward(TrainState* s, int32_t u, uint32_t decaying) {
  int32_t slot = kLead + (u & ~7);
  __m256i lane = _mm256_cmpeq_epi32(lanes(), _mm256_set1_epi32(u & 7));
  __m256i freq = _mm256_add_epi32(load(s->freq + slot),
                                  _mm256_and_si256(lane, _mm256_set1_epi32(64)));
  store(s->freq + slot, freq);
  store(s->bias_floor + slot, bias_floor_of(load(s->balance + slot), freq));
  return decays(freq) ? decaying | 1u << (u >> 3) : decaying;
}

uint32_t train_one(TrainState* s, uint32_t decaying) {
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
  // The keys took bias as it was before this sample's decay.
  decay(s, decaying);
  decaying = reward(s, unbiased, decaying);
  move_neighbourhood(s, winner, px);

  rules::advance_sample(s);
  return decaying;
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

// The nearest neuron, and among equals the first the walk from
// lookup_start[green] visits: every distance, two blocks at a time into
// two running minima, then a bit per neuron at the least distance, read
// by rules::nearest_map_index. Sixteen blocks do not fit the sixteen
// registers, so their distances go to the stack; the bitmap pass reads
// them back. Every distance, rather than those the green bounds allow:
// on photographs the bounds leave about seven blocks of sixteen, and the
// branches that find them cost more than the other nine (a bound per
// block from the range of each channel, tried too, doubled the time).
// Rare, as the answer for pixels no neuron lies within 254 of, so kept
// out of line, away from the byte search's registers.
[[gnu::noinline, gnu::cold]] int search_avx2_wide(const SearchTable& t, int red,
                                                  int green, int blue,
                                                  int alpha) {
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
  return rules::nearest_map_index(t, at_best, green);
}

__m256i load_bytes(const uint8_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// |x - y| per byte: one of the two saturating differences is 0.
__m256i byte_distance(__m256i x, __m256i y) {
  return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

// The distances of 32 neurons from `p` on, each capped at 255: every
// channel's difference added with saturation, so a distance below 255 is
// exact and a greater one reads 255. Lanes past the palette read 255;
// with `whole_palette` there are none, and nothing is added for them.
template <bool whole_palette>
__m256i capped_distances(const SearchTable& t, int p, __m256i red, __m256i green,
                         __m256i blue, __m256i alpha) {
  __m256i rg = _mm256_adds_epu8(byte_distance(load_bytes(t.red_bytes + p), red),
                                byte_distance(load_bytes(t.green_bytes + p), green));
  __m256i ba = _mm256_adds_epu8(byte_distance(load_bytes(t.blue_bytes + p), blue),
                                byte_distance(load_bytes(t.alpha_bytes + p), alpha));
  __m256i sum = _mm256_adds_epu8(rg, ba);
  return whole_palette ? sum : _mm256_adds_epu8(sum, load_bytes(t.far_bytes + p));
}

// The least of 32 bytes.
int least_byte(__m256i v) {
  __m128i m = _mm_min_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_min_epu8(m, _mm_srli_epi16(m, 8));
  return _mm_cvtsi128_si32(_mm_minpos_epu16(_mm_and_si128(m, _mm_set1_epi16(0xff)))) & 0xffff;
}

}  // namespace

void train_avx2(TrainState* state, int64_t samples) {
  uint32_t decaying = 0;
  for (int32_t slot = 0; slot < kSlots; slot += 8) enter_slots(state, slot);
  for (int i = 0; i < kCentredSlots; i += 8) {
    __m256i weight = load(state->centred_weights + i);
    auto twice = [](__m256i half) { return _mm256_or_si256(half, _mm256_slli_epi32(half, 16)); };
    store(state->centred_low_pairs + i, twice(low_half(weight)));
    store(state->centred_high_pairs + i, twice(high_half(weight)));
  }
  for (int32_t block = 0; 8 * block < state->palette_size; ++block)
    if (decays(load(state->freq + kLead + 8 * block))) decaying |= 1u << block;
  for (int64_t n = 1; n <= samples; ++n) {
    decaying = train_one(state, decaying);
    if (n % kDecayingCheckInterval == 0) decaying = still_decaying(state, decaying);
  }
  for (int32_t slot = 0; slot < kSlots; slot += 8) leave_slots(state, slot);
}

namespace {

// The byte search over kVectors vectors of 32 neurons, or over those the
// table holds where kVectors is 0; kWholePalette for 256 neurons.
template <int kVectors, bool kWholePalette>
int search_bytes(const SearchTable& t, int red, int green, int blue,
                 int alpha) {
  const int vectors = kVectors != 0 ? kVectors : (t.blocks + 1) / 2;
  const __m256i r = _mm256_set1_epi8(static_cast<char>(red)),
                g = _mm256_set1_epi8(static_cast<char>(green)),
                b = _mm256_set1_epi8(static_cast<char>(blue)),
                a = _mm256_set1_epi8(static_cast<char>(alpha));
  __m256i dist[8];
  __m256i nearest = _mm256_set1_epi8(-1);
  for (int k = 0; k < vectors; ++k) {
    dist[k] = capped_distances<kWholePalette>(t, 32 * k, r, g, b, a);
    nearest = _mm256_min_epu8(nearest, dist[k]);
  }
  const int least = least_byte(nearest);
  if (least == 255) return search_avx2_wide(t, red, green, blue, alpha);
  const __m256i best = _mm256_set1_epi8(static_cast<char>(least));
  uint64_t at_best[6] = {0, 0, 0, 0, 0, 0};
  for (int k = 0; k < vectors; ++k)
    at_best[1 + k / 2] |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(
                              _mm256_cmpeq_epi8(dist[k], best)))}
                          << (32 * (k % 2));
  return rules::nearest_map_index(t, at_best, green);
}

}  // namespace

// The search for `table`: the nearest neuron, and among equals the first
// the walk from lookup_start[green] visits. Most pixels lie within 254 of some neuron,
// and then distances capped at 255 in bytes, 32 to a vector, decide
// exactly: the least capped distance is the least distance, and the
// neurons that have it are those at the best distance. A bit per such
// neuron goes to rules::nearest_map_index. Only when every distance reaches
// 255 does the search take the 16-bit distances.
SearchFunction search_avx2_for_table(const SearchTable& table) {
  // A whole palette, the common case, with a count the compiler knows.
  if (table.whole_palette) return search_bytes<8, true>;
  if ((table.blocks + 1) / 2 == 8) return search_bytes<8, false>;
  return search_bytes<0, false>;
}

}  // namespace nq

#endif  // TONAQ_AVX2_KERNELS
