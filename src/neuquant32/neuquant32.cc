// SPDX-License-Identifier: MIT
// The NeuQuant colour network over RGBA pixels, in integer fixed point.
//
// Channel values train at 16 x the 8-bit value, freq and bias at
// 65536 = 1.0 and the learning rate at 1024 = 1.0. Integer division
// truncates toward zero and >> on a negative int floors; both matter for the
// bit-exact result, bias in particular goes negative.
//
// Built twice: plainly for tonaq and with OpenMP for tonaq-mt. Two loops are
// OpenMP loops there, and each goes parallel only above a trip count the
// network never reaches, so both builds run every loop inline and agree
// bit for bit.
//
// The per-sample work of learn and the colour search run in kernels
// (neuquant32_portable.cc, neuquant32_avx2.cc, neuquant32_avx512.cc,
// neuquant32_wasm_simd.cc, which share the rules of neuquant32_rules.h)
// over working copies of the network laid out for them; this file drives
// a Network's state through its stages, keeps the schedule and makes the
// choice of kernel. The literal routines in neuquant32_literal.cc are the
// reference that every kernel must match.
#include "neuquant32/neuquant32.h"

#include <bit>
#include <cstdio>

#include "neuquant32/cpu_features.h"
#include "neuquant32/neuquant32_kernels.h"

namespace nq {

namespace {

// Learning rate: 1024 = 1.0.
constexpr int32_t kInitialAlpha = 1024;
// Neighbourhood radius at scale 64: 2048 = 32 neurons.
constexpr int32_t kInitialRadius = 2048;
constexpr int32_t kInitialRad = 32;
constexpr int32_t kRadiusShift = 6;
constexpr int32_t kRadiusDecrement = 30;
constexpr int32_t kTrainShift = 4;  // pixel byte b trains as b * 16
// A loop of more iterations than these goes parallel in tonaq-mt. Neither
// count is ever reached (at most 256 neurons, at most 32 weights), so the
// network's results never depend on the thread count.
constexpr int32_t kParallelUnbiasAbove = 1125;
constexpr int32_t kParallelWeightsAbove = 231;

int32_t radius_weight(int32_t m, int32_t alpha, int32_t rad) {
  return alpha * (((rad * rad - m * m) * kWeightScale) / (rad * rad));
}

// Only a trip count above the threshold enters the OpenMP runtime; at or
// below it the loop runs inline, in both builds.
void fill_radius_weights(int32_t weights[32], int32_t alpha, int32_t rad) {
  if (rad > kParallelWeightsAbove) {
#ifdef _OPENMP
#pragma omp parallel for schedule(static)
#endif
    for (int32_t m = 0; m < rad; ++m) weights[m] = radius_weight(m, alpha, rad);
    return;
  }
  for (int32_t m = 0; m < rad; ++m) weights[m] = radius_weight(m, alpha, rad);
}

// Bytes from one sample to the next: 4 x a prime that does not divide the
// byte length, so the walk does not fall into a short cycle.
int64_t choose_sample_step(int64_t length) {
  if (length % 499 != 0) return 4 * 499;
  if (length % 491 != 0) return 4 * 491;
  if (length % 487 != 0) return 4 * 487;
  return 4 * 503;
}

// Rounds a training value to 8 bits. Training never goes below 0, so
// only the top needs a clamp (4088 and up would give 256).
int32_t to_eight_bits(int32_t c) {
  int32_t v = (c + 8) >> kTrainShift;
  return v > 255 ? 255 : v;
}

void unbias_neuron(neuron* n, int32_t i) {
  n->alpha = to_eight_bits(n->alpha);
  n->blue = to_eight_bits(n->blue);
  n->green = to_eight_bits(n->green);
  n->red = to_eight_bits(n->red);
  n->map_index = i;
}

// The network in the kernels' working form while learn runs.
void load_train_state(Network* net) {
  TrainState* s = &net->train;
  for (int i = 0; i < kSlots; ++i) {
    s->alpha[i] = s->blue[i] = s->green[i] = s->red[i] = kFarChannel;
    s->bias[i] = s->freq[i] = 0;
  }
  for (int32_t j = 0; j < net->palette_size; ++j) {
    int slot = kLead + j;
    const neuron& n = net->neurons[j];
    s->alpha[slot] = n.alpha;
    s->blue[slot] = n.blue;
    s->green[slot] = n.green;
    s->red[slot] = n.red;
    s->bias[slot] = net->bias[j];
    s->freq[slot] = net->freq[j];
  }
  s->palette_size = net->palette_size;
  s->pixels = net->train_pixels;
  s->length = net->train_length;
  s->position = 0;
}

void store_train_state(Network* net) {
  const TrainState& s = net->train;
  for (int32_t j = 0; j < net->palette_size; ++j) {
    int slot = kLead + j;
    neuron& n = net->neurons[j];
    n.alpha = s.alpha[slot];
    n.blue = s.blue[slot];
    n.green = s.green[slot];
    n.red = s.red[slot];
    net->bias[j] = s.bias[slot];
    net->freq[j] = s.freq[slot];
  }
}

// The sorted neurons in the search kernels' form.
void build_search_table(Network* net) {
  SearchTable& t = net->search;
  const int32_t size = net->palette_size;
  for (int p = 0; p < 256; ++p) {
    bool used = p < size;
    const neuron& n = net->neurons[p];
    t.alpha[p] = used ? static_cast<int16_t>(n.alpha) : kFarSearch;
    t.blue[p] = used ? static_cast<int16_t>(n.blue) : kFarSearch;
    t.green[p] = used ? static_cast<int16_t>(n.green) : kFarSearch;
    t.red[p] = used ? static_cast<int16_t>(n.red) : kFarSearch;
    t.map_index[p] = used ? static_cast<uint8_t>(n.map_index) : 0;
    t.red_green[p] = used ? static_cast<uint16_t>(n.red | n.green << 8) : 0;
    t.blue_alpha[p] = used ? static_cast<uint16_t>(n.blue | n.alpha << 8) : 0;
    t.past_palette[p] = used ? 0 : 2048;
    t.red_bytes[p] = used ? static_cast<uint8_t>(n.red) : 0;
    t.green_bytes[p] = used ? static_cast<uint8_t>(n.green) : 0;
    t.blue_bytes[p] = used ? static_cast<uint8_t>(n.blue) : 0;
    t.alpha_bytes[p] = used ? static_cast<uint8_t>(n.alpha) : 0;
    t.far_bytes[p] = used ? 0 : 255;
  }
  int live = size - 32 * ((size - 1) / 32);  // 1 to 32
  t.last_wide_block_far_lanes = live == 32 ? 0 : ~((1u << live) - 1);
  t.whole_palette = size == 256;
  t.blocks = (size + 15) / 16;
  for (int b = 0; b < t.blocks; ++b) {
    int last = 16 * b + 15 < size ? 16 * b + 15 : size - 1;
    t.block_first_green[b] = t.green[16 * b];
    t.block_last_green[b] = t.green[last];
  }
}

// Every kernel gives the same result; they differ only in speed.
struct Kernel {
  void (*train)(TrainState*, int64_t);
  // The kernel's search made for a given table.
  SearchFunction (*search_for_table)(const SearchTable&);
};
// Indexed by neuquant_kernel; a kernel this build lacks stays empty and
// is never reported as supported.
const Kernel kKernels[] = {
    {train_portable, search_portable_for_table},
#ifdef TONAQ_AVX2_KERNELS
    {train_avx2, search_avx2_for_table},
#else
    {nullptr, nullptr},
#endif
#ifdef TONAQ_AVX512_KERNELS
    {train_avx512, search_avx512_for_table},
#else
    {nullptr, nullptr},
#endif
#ifdef TONAQ_WASM_SIMD_KERNELS
    {train_wasm_simd, search_wasm_simd_for_table},
#else
    {nullptr, nullptr},
#endif
};
constexpr int kKernelCount = sizeof kKernels / sizeof kKernels[0];

// The search that search_nearest calls, for the kernel and the table now
// in place; made again whenever either changes.
void use_search(Network* net) {
  net->search_function = kKernels[net->kernel].search_for_table(net->search);
}

const Kernel& chosen_kernel(Network* net) {
  if (!net->kernel_chosen) {
    net->kernel = neuquant_default_kernel();
    net->kernel_chosen = true;
  }
  return kKernels[net->kernel];
}

}  // namespace

// The current radius_weights as the kernels read them: weight m for the
// neurons m above and m below the winner, 0 outside 1 .. rad - 1; and the
// same centred on the winner, whose own weight follows the learning rate
// even once rad is 0.
void load_weights(TrainState* s, const int32_t radius_weights[32]) {
  for (int i = 0; i < kWeightSlots; ++i) s->up_weights[i] = 0;
  for (int i = 0; i < kCentredSlots; ++i) s->centred_weights[i] = 0;
  for (int32_t m = 1; m < s->rad; ++m) {
    s->up_weights[m] = radius_weights[m];
    s->centred_weights[kCentre + m] = radius_weights[m];
    s->centred_weights[kCentre - m] = radius_weights[m];
  }
  s->centred_weights[kCentre] = s->alpha_rate * kWeightScale;
}

void network_init(Network* net, const unsigned char* pixels, int64_t length,
                  int sample_factor, int colours) {
  for (neuron& n : net->neurons) n = neuron{};
  net->train_pixels = pixels;
  net->train_length = length;
  net->sample_factor = sample_factor;
  net->palette_size = colours;
  for (int32_t i = 0; i < colours; ++i) {
    int32_t v = (i * 4096) / colours;
    neuron& n = net->neurons[i];
    n.alpha = n.blue = n.green = n.red = v;
    net->freq[i] = 65536 / colours;
    net->bias[i] = 0;
  }
}

void learn(Network* net, int verbose, tq::MessageSink* messages,
           const tq::Progress& progress) {
  const int32_t alpha_decrement = 30 + (net->sample_factor - 1) / 3;
  // 64-bit: 4 x a large -s would overflow an int.
  int64_t sample_count = net->train_length / (4 * int64_t{net->sample_factor});
  int64_t schedule_interval = sample_count / 100;
  if (schedule_interval == 0) schedule_interval = 1;

  // The start weights: alpha 1024, rad 32. A plain loop in both builds.
  for (int32_t m = 0; m < kInitialRad; ++m)
    net->radius_weights[m] = radius_weight(m, kInitialAlpha, kInitialRad);

  if (verbose)
    messages->print("beginning 1D learning: initial radius=%d\n", kInitialRad);

  TrainState& state = net->train;
  load_train_state(net);
  state.step = choose_sample_step(net->train_length);
  state.alpha_rate = kInitialAlpha;
  state.rad = kInitialRad;
  load_weights(&state, net->radius_weights);
  int32_t radius = kInitialRadius;
  const Kernel& kernel = chosen_kernel(net);
  progress.tell(tq::PROGRESS_LEARNING, 0.0);
  // The kernel runs the samples between two decay steps in one go; each
  // such span is a hundredth of the samples, or all that are left.
  for (int64_t n = 0; n < sample_count;) {
    int64_t span = sample_count - n < schedule_interval ? sample_count - n
                                                        : schedule_interval;
    kernel.train(&state, span);
    n += span;
    if (n % schedule_interval == 0) {
      state.alpha_rate -= state.alpha_rate / alpha_decrement;
      radius -= radius / kRadiusDecrement;
      state.rad = radius >> kRadiusShift;
      if (state.rad <= 1) state.rad = 0;
      if (state.rad != 0)
        fill_radius_weights(net->radius_weights, state.alpha_rate, state.rad);
      load_weights(&state, net->radius_weights);
    }
    if (n < sample_count)
      progress.tell(tq::PROGRESS_LEARNING,
                    static_cast<double>(n) / static_cast<double>(sample_count));
  }
  store_train_state(net);
  progress.tell(tq::PROGRESS_LEARNING, 1.0);

  if (verbose) {
    float final_alpha = state.alpha_rate * 0.0009765625f;
    messages->print("finished 1D learning: final alpha=%f !\n",
                    static_cast<double>(final_alpha));
  }
}

void network_unbias(Network* net) {
  neuron* neurons = net->neurons;
  const int32_t size = net->palette_size;
  if (size > kParallelUnbiasAbove) {
#ifdef _OPENMP
#pragma omp parallel for schedule(static)
#endif
    for (int32_t i = 0; i < size; ++i) unbias_neuron(&neurons[i], i);
    return;
  }
  for (int32_t i = 0; i < size; ++i) unbias_neuron(&neurons[i], i);
}

void network_snap_alpha(Network* net, const AlphaLevels& levels) {
  for (int32_t i = 0; i < net->palette_size; ++i)
    net->neurons[i].alpha = levels.nearest[net->neurons[i].alpha];
}

void network_palette(const Network& net, unsigned char colormap[256][4]) {
  for (int32_t i = 0; i < net.palette_size; ++i) {
    const neuron& n = net.neurons[i];
    colormap[i][0] = static_cast<unsigned char>(n.red);
    colormap[i][1] = static_cast<unsigned char>(n.green);
    colormap[i][2] = static_cast<unsigned char>(n.blue);
    colormap[i][3] = static_cast<unsigned char>(n.alpha);
  }
}

namespace {

// For each green, a bit per position that holds a neuron of that green,
// over the positions the sort has not yet filled, in the network's
// positions_of_green. Empty between calls: every bit set is cleared when
// its neuron takes its place.
void mark(Network* net, int32_t green, int32_t position, bool on) {
  uint64_t bit = uint64_t{1} << (position % 64);
  uint64_t& word = net->positions_of_green[green][position / 64];
  word = on ? word | bit : word & ~bit;
}

// The first position holding `green`, or -1.
int32_t first_of_green(const Network& net, int32_t green) {
  for (int w = 0; w < 4; ++w)
    if (uint64_t word = net.positions_of_green[green][w]; word != 0)
      return 64 * w + std::countr_zero(word);
  return -1;
}

// The selection sort's order, which equal greens depend on (it is not
// stable), without its quadratic search: at each position the sort takes
// the first neuron of the least green at or after it and swaps it in.
// That neuron is the first bit of the least green that still has one,
// and the least green only grows, so the whole sort is linear.
void sort_by_green(Network* net) {
  neuron* neurons = net->neurons;
  const int32_t size = net->palette_size;
  for (int32_t p = 0; p < size; ++p) mark(net, neurons[p].green, p, true);
  int32_t least = 0;
  for (int32_t i = 0; i < size; ++i) {
    int32_t smallest;
    while ((smallest = first_of_green(*net, least)) < 0) ++least;
    mark(net, least, smallest, false);
    if (smallest != i) {
      mark(net, neurons[i].green, i, false);
      mark(net, neurons[i].green, smallest, true);
      neuron swap = neurons[i];
      neurons[i] = neurons[smallest];
      neurons[smallest] = swap;
    }
  }
}

}  // namespace

// A run of equal greens starts its searches in its middle; a missing
// green starts at the next larger one.
void build_search_index(Network* net) {
  sort_by_green(net);
  int32_t* lookup_start = net->search.lookup_start;
  int32_t previous = 0;
  int32_t start = 0;
  for (int32_t i = 0; i < net->palette_size; ++i) {
    int32_t value = net->neurons[i].green;
    if (value != previous) {
      lookup_start[previous] = (start + i) >> 1;
      for (int32_t g = previous + 1; g < value; ++g) lookup_start[g] = i;
      previous = value;
      start = i;
    }
  }
  int32_t last = net->palette_size - 1;
  lookup_start[previous] = (start + last) >> 1;
  for (int32_t g = previous + 1; g < 256; ++g) lookup_start[g] = last;
  build_search_table(net);
  chosen_kernel(net);
  use_search(net);
}

unsigned neuquant_supported_kernels() {
  unsigned supported = 1u << NEUQUANT_KERNEL_PORTABLE;
#ifdef TONAQ_AVX2_KERNELS
  if (nq_cpu_has_avx2()) supported |= 1u << NEUQUANT_KERNEL_AVX2;
#endif
#ifdef TONAQ_AVX512_KERNELS
  // The compiler may use AVX2 instructions in the AVX-512 unit as well.
  if ((supported & (1u << NEUQUANT_KERNEL_AVX2)) != 0 && nq_cpu_has_avx512())
    supported |= 1u << NEUQUANT_KERNEL_AVX512;
#endif
#ifdef TONAQ_WASM_SIMD_KERNELS
  // Chosen at build time: the module does not load without SIMD128.
  supported |= 1u << NEUQUANT_KERNEL_WASM_SIMD;
#endif
  return supported;
}

int neuquant_default_kernel() {
  unsigned supported = neuquant_supported_kernels();
  int id = kKernelCount - 1;
  while ((supported & (1u << id)) == 0) --id;
  return id;
}

namespace {

// Whether `id` names a kernel that can run here.
bool can_run(int id) {
  return id >= 0 && id < kKernelCount && (neuquant_supported_kernels() & (1u << id)) != 0;
}

}  // namespace

TrainFunction train_function(int id) { return can_run(id) ? kKernels[id].train : nullptr; }

const char* neuquant_kernel_name(int id) {
  switch (id) {
    case NEUQUANT_KERNEL_PORTABLE: return "portable";
    case NEUQUANT_KERNEL_AVX2: return "avx2";
    case NEUQUANT_KERNEL_AVX512: return "avx512";
    case NEUQUANT_KERNEL_WASM_SIMD:
      return "wasm_simd";
  }
  return "unknown";
}

int neuquant_select_kernel(Network* net, int id) {
  if (!can_run(id)) return -1;
  net->kernel = id;
  net->kernel_chosen = true;
  // A table already in place gets the new kernel's search at once.
  if (net->search_function) use_search(net);
  return 0;
}

int neuquant_selected_kernel(Network* net) {
  chosen_kernel(net);
  return net->kernel;
}

}  // namespace nq
