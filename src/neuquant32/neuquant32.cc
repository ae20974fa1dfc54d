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
#include "neuquant32/neuquant32.h"

#include <cstdio>

neuron neurons[256];
int32_t bias[256];
int32_t freq[256];
int32_t radius_weights[32];
int32_t lookup_start[256];
int32_t palette_size;

namespace {

const unsigned char* train_pixels;
int64_t train_length;  // bytes; 64-bit so images of 2^29 pixels work
int32_t sample_factor;
int32_t alpha_decrement;

// Learning rate: 1024 = 1.0.
constexpr int32_t kInitialAlpha = 1024;
// Neighbourhood radius at scale 64: 2048 = 32 neurons.
constexpr int32_t kInitialRadius = 2048;
constexpr int32_t kInitialRad = 32;
constexpr int32_t kRadiusShift = 6;
constexpr int32_t kRadiusDecrement = 30;
constexpr int32_t kTrainShift = 4;  // pixel byte b trains as b * 16
constexpr int32_t kBiasShift = 12;
constexpr int32_t kFreqDecayShift = 10;
constexpr int32_t kBiasGain = 1024;  // freq lost turns into bias, x 1024
constexpr int32_t kWinnerFreqGain = 64;
constexpr int32_t kWinnerBiasLoss = 65536;
constexpr int32_t kWinnerDivisor = 1024;
constexpr int32_t kNeighbourDivisor = 1024 * 256;
constexpr int32_t kWeightScale = 256;
constexpr int32_t kFarDistance = 2147483647;
constexpr int32_t kSearchStart = 4 * 255 + 1;  // farther than any two colours
// A loop of more iterations than these goes parallel in tonaq-mt. Neither
// count is ever reached (at most 256 neurons, at most 32 weights), so the
// network's results never depend on the thread count.
constexpr int32_t kParallelUnbiasAbove = 1125;
constexpr int32_t kParallelWeightsAbove = 231;

int32_t absolute(int32_t v) { return v < 0 ? -v : v; }

void set_radius_weight(int32_t m, int32_t alpha, int32_t rad) {
  radius_weights[m] =
      alpha * (((rad * rad - m * m) * kWeightScale) / (rad * rad));
}

// Only a trip count above the threshold enters the OpenMP runtime; at or
// below it the loop runs inline, in both builds.
void fill_radius_weights(int32_t alpha, int32_t rad) {
  if (rad > kParallelWeightsAbove) {
#ifdef _OPENMP
#pragma omp parallel for schedule(static)
#endif
    for (int32_t m = 0; m < rad; ++m) set_radius_weight(m, alpha, rad);
    return;
  }
  for (int32_t m = 0; m < rad; ++m) set_radius_weight(m, alpha, rad);
}

// Bytes from one sample to the next: 4 x a prime that does not divide the
// byte length, so the walk does not fall into a short cycle.
int64_t choose_sample_step(int64_t length) {
  if (length % 499 != 0) return 4 * 499;
  if (length % 491 != 0) return 4 * 491;
  if (length % 487 != 0) return 4 * 487;
  return 4 * 503;
}

// Frequency-biased winner search; every neuron's freq and bias decay.
// Returns the biased winner and sets *unbiased to the plain nearest one.
int32_t find_winners(int32_t a, int32_t b, int32_t g, int32_t r,
                     int32_t* unbiased) {
  int32_t best_distance = kFarDistance;
  int32_t best_biased = kFarDistance;
  int32_t best_position = -1;
  int32_t best_biased_position = -1;
  for (int32_t j = 0; j < palette_size; ++j) {
    const neuron& n = neurons[j];
    int32_t dist = absolute(n.alpha - a) + absolute(n.blue - b) +
                   absolute(n.green - g) + absolute(n.red - r);
    if (dist < best_distance) {
      best_distance = dist;
      best_position = j;
    }
    int32_t biased = dist - (bias[j] >> kBiasShift);
    if (biased < best_biased) {
      best_biased = biased;
      best_biased_position = j;
    }
    int32_t decay = freq[j] >> kFreqDecayShift;
    freq[j] -= decay;
    bias[j] += decay * kBiasGain;
  }
  *unbiased = best_position;
  return best_biased_position;
}

// c -= (weight * c - weight * p) / divisor on each channel: a move toward
// the pixel by weight / divisor, truncated toward zero so never past it.
void move_neuron(neuron* n, int32_t weight, int32_t divisor, int32_t a,
                 int32_t b, int32_t g, int32_t r) {
  n->alpha -= (weight * n->alpha - weight * a) / divisor;
  n->blue -= (weight * n->blue - weight * b) / divisor;
  n->green -= (weight * n->green - weight * g) / divisor;
  n->red -= (weight * n->red - weight * r) / divisor;
}

// Neurons within rad - 1 positions of the winner, in neuron order, move
// with the weight for their distance.
void move_neighbours(int32_t winner, int32_t rad, int32_t a, int32_t b,
                     int32_t g, int32_t r) {
  int32_t lo = winner - rad;
  if (lo < 0) lo = -1;
  int32_t hi = winner + rad;
  if (hi > palette_size) hi = palette_size;
  int32_t j = winner + 1;
  int32_t k = winner - 1;
  int32_t m = 1;
  while (j < hi || k > lo) {
    int32_t weight = radius_weights[m++];
    if (j < hi)
      move_neuron(&neurons[j++], weight, kNeighbourDivisor, a, b, g, r);
    if (k > lo)
      move_neuron(&neurons[k--], weight, kNeighbourDivisor, a, b, g, r);
  }
}

// Rounds a training value to 8 bits. Training never goes below 0, so
// only the top needs a clamp (4088 and up would give 256).
int32_t to_eight_bits(int32_t c) {
  int32_t v = (c + 8) >> kTrainShift;
  return v > 255 ? 255 : v;
}

void unbias_neuron(int32_t i) {
  neuron& n = neurons[i];
  n.alpha = to_eight_bits(n.alpha);
  n.blue = to_eight_bits(n.blue);
  n.green = to_eight_bits(n.green);
  n.red = to_eight_bits(n.red);
  n.map_index = i;
}

// Tests candidate p against the best so far, dropping it as soon as a
// partial sum reaches the best distance.
void consider(const neuron& p, int32_t green_distance, int red, int blue,
              int alpha, int32_t* best, int* result) {
  int32_t dist = absolute(green_distance) + absolute(p.blue - blue);
  if (dist >= *best) return;
  dist += absolute(p.red - red);
  if (dist >= *best) return;
  dist += absolute(p.alpha - alpha);
  if (dist >= *best) return;
  *best = dist;
  *result = p.map_index;
}

}  // namespace

void network_init(const unsigned char* pixels, int64_t length,
                  int sample_factor_option, int colours) {
  for (neuron& n : neurons) n = neuron{};
  train_pixels = pixels;
  train_length = length;
  sample_factor = sample_factor_option;
  palette_size = colours;
  for (int32_t i = 0; i < palette_size; ++i) {
    int32_t v = (i * 4096) / palette_size;
    neurons[i].alpha = neurons[i].blue = neurons[i].green = neurons[i].red = v;
    freq[i] = 65536 / palette_size;
    bias[i] = 0;
  }
}

void learn(int verbose) {
  alpha_decrement = 30 + (sample_factor - 1) / 3;
  // 64-bit: 4 x a large -s would overflow an int.
  int64_t sample_count = train_length / (4 * int64_t{sample_factor});
  int64_t schedule_interval = sample_count / 100;
  if (schedule_interval == 0) schedule_interval = 1;

  // The start weights: alpha 1024, rad 32. A plain loop in both builds.
  for (int32_t m = 0; m < kInitialRad; ++m)
    set_radius_weight(m, kInitialAlpha, kInitialRad);

  if (verbose)
    fprintf(stderr, "beginning 1D learning: initial radius=%d\n", kInitialRad);

  int64_t sample_step = choose_sample_step(train_length);
  int32_t alpha = kInitialAlpha;
  int32_t radius = kInitialRadius;
  int32_t rad = kInitialRad;
  int64_t position = 0;
  for (int64_t n = 0; n < sample_count;) {
    const unsigned char* p = train_pixels + position;
    int32_t a = p[3] << kTrainShift;
    int32_t b = p[2] << kTrainShift;
    int32_t g = p[1] << kTrainShift;
    int32_t r = p[0] << kTrainShift;

    int32_t unbiased;
    int32_t winner = find_winners(a, b, g, r, &unbiased);
    freq[unbiased] += kWinnerFreqGain;
    bias[unbiased] -= kWinnerBiasLoss;
    move_neuron(&neurons[winner], alpha, kWinnerDivisor, a, b, g, r);
    if (rad != 0) move_neighbours(winner, rad, a, b, g, r);

    position += sample_step;
    while (position >= train_length) position -= train_length;

    ++n;
    if (n % schedule_interval == 0) {
      alpha -= alpha / alpha_decrement;
      radius -= radius / kRadiusDecrement;
      rad = radius >> kRadiusShift;
      if (rad <= 1) rad = 0;
      if (rad != 0) fill_radius_weights(alpha, rad);
    }
  }

  if (verbose) {
    float final_alpha = alpha * 0.0009765625f;
    fprintf(stderr, "finished 1D learning: final alpha=%f !\n",
            static_cast<double>(final_alpha));
  }
}

void network_unbias() {
  if (palette_size > kParallelUnbiasAbove) {
#ifdef _OPENMP
#pragma omp parallel for schedule(static)
#endif
    for (int32_t i = 0; i < palette_size; ++i) unbias_neuron(i);
    return;
  }
  for (int32_t i = 0; i < palette_size; ++i) unbias_neuron(i);
}

void network_palette(unsigned char colormap[256][4]) {
  for (int32_t i = 0; i < palette_size; ++i) {
    const neuron& n = neurons[i];
    colormap[i][0] = static_cast<unsigned char>(n.red);
    colormap[i][1] = static_cast<unsigned char>(n.green);
    colormap[i][2] = static_cast<unsigned char>(n.blue);
    colormap[i][3] = static_cast<unsigned char>(n.alpha);
  }
}

// Selection sort on green. A run of equal greens starts its searches in its
// middle; a missing green starts at the next larger one.
void build_search_index() {
  int32_t previous = 0;
  int32_t start = 0;
  for (int32_t i = 0; i < palette_size; ++i) {
    int32_t smallest = i;
    int32_t value = neurons[i].green;
    for (int32_t j = i + 1; j < palette_size; ++j) {
      if (neurons[j].green < value) {
        smallest = j;
        value = neurons[j].green;
      }
    }
    if (smallest != i) {
      neuron swap = neurons[i];
      neurons[i] = neurons[smallest];
      neurons[smallest] = swap;
    }
    if (value != previous) {
      lookup_start[previous] = (start + i) >> 1;
      for (int32_t g = previous + 1; g < value; ++g) lookup_start[g] = i;
      previous = value;
      start = i;
    }
  }
  int32_t last = palette_size - 1;
  lookup_start[previous] = (start + last) >> 1;
  for (int32_t g = previous + 1; g < 256; ++g) lookup_start[g] = last;
}

// Walks outward from lookup_start[green], up then down in turn; a walk ends
// when the green difference alone reaches the best distance.
int search_nearest(int red, int green, int blue, int alpha) {
  int32_t best = kSearchStart;
  int result = -1;
  int32_t i = lookup_start[green];
  int32_t j = i - 1;
  while (i < palette_size || j >= 0) {
    if (i < palette_size) {
      const neuron& p = neurons[i];
      int32_t d = p.green - green;
      if (d >= best) {
        i = palette_size;
      } else {
        ++i;
        consider(p, d, red, blue, alpha, &best, &result);
      }
    }
    if (j >= 0) {
      const neuron& p = neurons[j];
      int32_t d = green - p.green;
      if (d >= best) {
        j = -1;
      } else {
        --j;
        consider(p, d, red, blue, alpha, &best, &result);
      }
    }
  }
  return result;
}
