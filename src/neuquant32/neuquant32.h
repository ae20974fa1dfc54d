// SPDX-License-Identifier: MIT
// The colour network: a NeuQuant self-organising map of up to 256 neurons in
// RGBA space, in integer fixed point.
//
// Per image, in this order: network_init, learn, network_unbias,
// network_snap_alpha, network_palette, build_search_index, then
// search_nearest for each pixel.
// For the same pixels, sample factor and palette size the result is the
// same bit for bit: divisions truncate toward zero, right shifts floor.
// The state is process-wide and fixed in size; nothing is allocated.
// Everything lives in namespace nq, the kernels' internals too.
#ifndef TONAQ_NEUQUANT32_NEUQUANT32_H_
#define TONAQ_NEUQUANT32_NEUQUANT32_H_

#include <cstdint>

#include "neuquant32/alpha_levels.h"

namespace nq {

// Channels in the reverse of a pixel's byte order. From network_init to the
// end of learn they are 16 x the 8-bit value (0 to 4095); afterwards 0 to 255.
struct neuron {
  int32_t alpha;
  int32_t blue;
  int32_t green;      // sort key of the search index
  int32_t red;
  int32_t map_index;  // position in training order = colormap entry
};

extern neuron neurons[256];
extern int32_t bias[256];            // handicap of the biased winner search
extern int32_t freq[256];            // win frequency, 65536 = 1.0
extern int32_t radius_weights[32];   // neighbour weights for the current radius
extern int32_t lookup_start[256];    // search start for each green value
extern int32_t palette_size;         // neurons in use, 1 to 256

// Starts a network of `colours` neurons on the grey diagonal over `pixels`
// (RGBA, `length` bytes, a positive multiple of 4), borrowed until learn
// returns. Lengths are 64-bit so images of 2^29 pixels and more work.
void network_init(const unsigned char* pixels, int64_t length,
                  int sample_factor, int colours);
// One training pass over one pixel in `sample_factor`; with `verbose` the
// opening and closing lines go to stderr.
void learn(int verbose);
// Back to 8-bit channels; map_index = training position.
void network_unbias();
// After network_unbias: each neuron's alpha becomes levels.nearest[alpha],
// the nearest alpha that the pixels have; red, green and blue stay.
void network_snap_alpha(const AlphaLevels& levels);
// colormap[k] = R, G, B, A of the neuron whose map_index is k.
void network_palette(unsigned char colormap[256][4]);
// Sorts the neurons by green and fills lookup_start.
void build_search_index();
// map_index of a nearest neuron (sum of absolute channel differences); among
// equals the first visited from lookup_start[green].
int search_nearest(int red, int green, int blue, int alpha);

// The kernels that carry learn and search_nearest. All give the same
// result bit for bit; the fastest one this CPU supports is picked on first
// use. Tests and benchmarks force each one in turn.
enum neuquant_kernel {
  NEUQUANT_KERNEL_PORTABLE = 0,  // plain C++, every CPU
  NEUQUANT_KERNEL_AVX2 = 1,      // x86-64 with AVX2
  NEUQUANT_KERNEL_AVX512 = 2,    // x86-64 with AVX-512 F, BW, VL and DQ
};
// Bit k is set when kernel k can run here.
unsigned neuquant_supported_kernels();
// The kernel picked on first use: the fastest of those that can run here.
int neuquant_default_kernel();
// "portable", "avx2" or "avx512"; "unknown" for any other id.
const char* neuquant_kernel_name(int id);
// Uses kernel `id` from now on; -1 (and no change) when it cannot run here.
int neuquant_select_kernel(int id);
int neuquant_selected_kernel();

}  // namespace nq

#endif  // TONAQ_NEUQUANT32_NEUQUANT32_H_
