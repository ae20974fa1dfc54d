// SPDX-License-Identifier: MIT
// The colour network: a NeuQuant self-organising map of up to 256 neurons in
// RGBA space, in integer fixed point.
//
// Per image, in this order: network_init, learn, network_unbias,
// network_snap_alpha, network_palette, build_search_index, then
// search_nearest for each pixel.
// For the same pixels, sample factor and palette size the result is the
// same bit for bit: divisions truncate toward zero, right shifts floor.
// A Network object holds all of one network's state, fixed in size; nothing
// is allocated. Networks share nothing, so two of them may train and search
// on two threads at once; one network serves one thread at a time. Only
// which kernels can run here is process-wide, fixed by the CPU.
// Everything lives in namespace nq, the kernels' internals too.
#ifndef TONAQ_NEUQUANT32_NEUQUANT32_H_
#define TONAQ_NEUQUANT32_NEUQUANT32_H_

#include <cstdint>

#include "common/message_sink.h"
#include "common/progress.h"
#include "neuquant32/alpha_levels.h"
#include "neuquant32/neuquant32_kernels.h"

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

// One network. All zero (as in a new context, a static object or
// Network{}) is a network of no neurons whose kernel is picked on first
// use; a network must start so.
struct Network {
  neuron neurons[256];
  int32_t bias[256];           // handicap of the biased winner search
  int32_t freq[256];           // win frequency, 65536 = 1.0
  int32_t radius_weights[32];  // neighbour weights for the current radius
  int32_t palette_size;        // neurons in use, 1 to 256

  // What network_init was given: the pixels are borrowed until learn ends.
  const unsigned char* train_pixels;
  int64_t train_length;  // bytes; 64-bit so images of 2^29 pixels work
  int32_t sample_factor;

  // The kernels' working forms: the network while learn runs, and the
  // sorted neurons with search.lookup_start, the search start for each
  // green value, after build_search_index.
  TrainState train;
  SearchTable search;
  // The sort's working bits; empty between calls.
  uint64_t positions_of_green[256][4] = {};

  // The kernel in use, picked on first use unless one was selected; and
  // the search made for it and the table in place.
  int kernel = 0;
  bool kernel_chosen = false;
  SearchFunction search_function = nullptr;
};

// Starts a network of `colours` neurons on the grey diagonal over `pixels`
// (RGBA, `length` bytes, a positive multiple of 4), borrowed until learn
// returns. Lengths are 64-bit so images of 2^29 pixels and more work.
void network_init(Network* net, const unsigned char* pixels, int64_t length,
                  int sample_factor, int colours);
// One training pass over one pixel in `sample_factor`; with `verbose` the
// opening and closing lines go to `messages`. The learning phase goes to
// `progress` after every hundredth of the samples.
void learn(Network* net, int verbose, tq::MessageSink* messages,
           const tq::Progress& progress);
// Back to 8-bit channels; map_index = training position.
void network_unbias(Network* net);
// After network_unbias: each neuron's alpha becomes levels.nearest[alpha],
// the nearest alpha that the pixels have; red, green and blue stay.
void network_snap_alpha(Network* net, const AlphaLevels& levels);
// colormap[k] = R, G, B, A of the neuron whose map_index is k.
void network_palette(const Network& net, unsigned char colormap[256][4]);
// Sorts the neurons by green and fills search.lookup_start and the rest of
// the search table.
void build_search_index(Network* net);
// map_index of a nearest neuron (sum of absolute channel differences); among
// equals the first visited from search.lookup_start[green].
inline int search_nearest(const Network& net, int red, int green, int blue,
                          int alpha) {
  return net.search_function(net.search, red, green, blue, alpha);
}

// The kernels that carry learn and search_nearest. All give the same
// result bit for bit; each network takes the fastest one this CPU
// supports (in WebAssembly, the SIMD one when the build has it: there is
// no run-time test there), unless told otherwise. Tests and benchmarks
// select each one in turn.
enum neuquant_kernel {
  NEUQUANT_KERNEL_PORTABLE = 0,   // plain C++, every CPU
  NEUQUANT_KERNEL_AVX2 = 1,       // x86-64 with AVX2
  NEUQUANT_KERNEL_AVX512 = 2,     // x86-64 with AVX-512 F, BW, VL and DQ
  NEUQUANT_KERNEL_WASM_SIMD = 3,  // WebAssembly built with SIMD128
};
// Bit k is set when kernel k can run here.
unsigned neuquant_supported_kernels();
// The kernel a network takes unless told otherwise: the fastest of those
// that can run here.
int neuquant_default_kernel();
// "portable", "avx2", "avx512" or "wasm_simd"; "unknown" for any other id.
const char* neuquant_kernel_name(int id);
// `net` uses kernel `id` from now on; -1 (and no change) when it cannot run
// here.
int neuquant_select_kernel(Network* net, int id);
int neuquant_selected_kernel(Network* net);

}  // namespace nq

#endif  // TONAQ_NEUQUANT32_NEUQUANT32_H_
