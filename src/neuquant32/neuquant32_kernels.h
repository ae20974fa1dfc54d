// SPDX-License-Identifier: MIT
// Internal to the network: the working forms that the fast kernels share,
// which each Network holds (neuquant32.h), and the kernels themselves,
// which take the form they work on as an argument and keep no state of
// their own. Plain data and declarations only, so the AVX2 and AVX-512
// units, which are compiled for wider instruction sets, emit no code that
// the rest of the program could pick up by accident. The WebAssembly SIMD
// unit shares the AVX2 unit's working forms.
#ifndef TONAQ_NEUQUANT32_NEUQUANT32_KERNELS_H_
#define TONAQ_NEUQUANT32_NEUQUANT32_KERNELS_H_

#include <cstdint>

namespace nq {

// Slots before neuron 0 and past neuron 255, so that 8-wide blocks at
// either end of a neighbourhood stay inside the arrays, which hold whole
// 16-wide blocks. Sixteen before, so that neuron 0 starts a 64-byte line
// and 16-wide blocks of neurons are aligned.
constexpr int kLead = 16;
constexpr int kSlots = kLead + 256 + 48;
// A channel value for the slots past the palette: far from every pixel,
// so such a slot never wins, and small enough for 16-bit lanes. Its
// distance is at least 4 x (16383 - 4080) = 49212. A real neuron's is at
// most 4 x 4095 = 16380, less bias >> 12, which is at least -16640: bias
// + 1024 x freq never changes (bias gains 1024 x what freq loses, and the
// winner's +64 and -65536 keep the balance), freq starts at 65536 or less
// and stays below 66560, so bias stays above -1024 x 66560. Real biased
// distances thus lie within -16384 to 33020, and times 256 every one of
// these fits an int32.
constexpr int32_t kFarChannel = 16383;
constexpr int kWeightSlots = 48;
// centred_weights[kCentre + d] moves neuron winner + d, the winner itself
// included: radius_weights[|d|] for 0 < |d| < rad, 0 farther out, and
// alpha_rate * 256 at d = 0, since (256 x) / 262144 truncates as x / 1024.
// Wide enough for a 16-wide block that reaches 31 + 15 neurons past the
// winner on either side.
constexpr int kCentre = 48;
constexpr int32_t kWeightScale = 256;
constexpr int kCentredSlots = 96;

// The network during training as structure of arrays: neuron j at slot
// kLead + j. Slots past palette_size hold kFarChannel and bias = freq = 0.
struct TrainState {
  alignas(64) int32_t alpha[kSlots];
  alignas(64) int32_t blue[kSlots];
  alignas(64) int32_t green[kSlots];
  alignas(64) int32_t red[kSlots];
  // The AVX2 and AVX-512 kernels' copy of the channels in pairs, alpha |
  // blue << 16 and green | red << 16, for 16-bit differences. The AVX-512
  // kernel keeps both forms in step; the AVX2 kernel moves the pairs alone
  // and writes the channels back from them when it returns.
  alignas(64) int32_t alpha_blue[kSlots];
  alignas(64) int32_t green_red[kSlots];
  alignas(64) int32_t bias[kSlots];
  alignas(64) int32_t freq[kSlots];
  // The AVX2 kernel's working forms of bias: bias + 1024 x freq, which no
  // step changes (see kFarChannel), so that bias follows from freq; and
  // bias with its low twelve bits cleared, as the biased keys take it.
  alignas(64) int32_t balance[kSlots];
  alignas(64) int32_t bias_floor[kSlots];
  // up_weights[m] moves neurons winner + m and winner - m; it holds
  // radius_weights[m] for 1 <= m < rad and 0 elsewhere.
  alignas(64) int32_t up_weights[kWeightSlots];
  alignas(64) int32_t centred_weights[kCentredSlots];
  // The AVX2 kernel's copy of centred_weights in 16-bit halves, the low
  // and the high sixteen bits, each twice in an int for a channel pair.
  alignas(64) int32_t centred_low_pairs[kCentredSlots];
  alignas(64) int32_t centred_high_pairs[kCentredSlots];
  int32_t palette_size;
  int32_t alpha_rate;  // learning rate, 1024 = 1.0
  int32_t rad;         // neighbourhood in whole neurons, 0 = winner only
  const unsigned char* pixels;
  int64_t length;
  int64_t step;
  int64_t position;
};

// The sorted network for the colour search, 16 neurons to a block (32 to
// a wide block of the AVX-512 kernel), at 8-bit scale. Lanes past
// palette_size hold kFarSearch, which no pixel is near: four distances
// from it exceed every real distance and fit an int16.
constexpr int16_t kFarSearch = 2047;
struct SearchTable {
  alignas(64) int16_t alpha[256];
  alignas(64) int16_t blue[256];
  alignas(64) int16_t green[256];
  alignas(64) int16_t red[256];
  // The AVX2 and AVX-512 kernels' byte pairs, red | green << 8 and blue |
  // alpha << 8, 0 past the palette; those lanes of the last wide block are
  // marked here for the AVX-512 kernel, and past_palette holds 2048 in
  // them, 0 elsewhere, for the AVX2 kernel.
  alignas(64) uint16_t red_green[256];
  alignas(64) uint16_t blue_alpha[256];
  alignas(64) uint16_t past_palette[256];
  // The channels as bytes for the AVX2 and AVX-512 byte searches, 32 or
  // 64 neurons to a vector, and 255 in far_bytes past the palette (0
  // elsewhere), added to those lanes' distances so that they saturate.
  alignas(64) uint8_t red_bytes[256];
  alignas(64) uint8_t green_bytes[256];
  alignas(64) uint8_t blue_bytes[256];
  alignas(64) uint8_t alpha_bytes[256];
  alignas(64) uint8_t far_bytes[256];
  uint32_t last_wide_block_far_lanes;
  bool whole_palette;  // 256 neurons: no lane lies past the palette
  int16_t block_first_green[16];  // green of a block's first neuron
  int16_t block_last_green[16];   // and of its last neuron in use
  uint8_t map_index[256];
  int32_t blocks;
  // For each green value, the position where the literal walk of the
  // sorted neurons begins; among equally near neurons the search returns
  // the first that walk visits.
  int32_t lookup_start[256];
};

using SearchFunction = int (*)(const SearchTable& table, int red, int green,
                               int blue, int alpha);

// Runs `samples` training samples from the current position.
void train_portable(TrainState* state, int64_t samples);
// Each kernel's search for `table` as it stands: the function to call
// until the table or the kernel changes.
SearchFunction search_portable_for_table(const SearchTable& table);
// The build defines TONAQ_AVX2_KERNELS where it compiles the AVX2 unit.
#ifdef TONAQ_AVX2_KERNELS
void train_avx2(TrainState* state, int64_t samples);
SearchFunction search_avx2_for_table(const SearchTable& table);
#endif
// And TONAQ_AVX512_KERNELS where it compiles the AVX-512 unit.
#ifdef TONAQ_AVX512_KERNELS
void train_avx512(TrainState* state, int64_t samples);
SearchFunction search_avx512_for_table(const SearchTable& table);
#endif
// And TONAQ_WASM_SIMD_KERNELS where it compiles the WebAssembly SIMD unit.
#ifdef TONAQ_WASM_SIMD_KERNELS
void train_wasm_simd(TrainState* state, int64_t samples);
SearchFunction search_wasm_simd_for_table(const SearchTable& table);
#endif

// `radius_weights` (32 of them), alpha_rate and rad put into the weight
// tables as every kernel reads them.
void load_weights(TrainState* s, const int32_t radius_weights[32]);
// Kernel `id`'s training, or null where it cannot run here; for the tests
// that hold the kernels to each other on states made by hand.
using TrainFunction = void (*)(TrainState*, int64_t);
TrainFunction train_function(int id);

}  // namespace nq

#endif  // TONAQ_NEUQUANT32_NEUQUANT32_KERNELS_H_
