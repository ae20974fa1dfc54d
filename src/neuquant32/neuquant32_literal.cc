// SPDX-License-Identifier: MIT
// The literal network routines: straightforward loops over the neuron
// records, kept as the reference for the fast kernels in
// neuquant32_portable.cc, neuquant32_avx2.cc and neuquant32_avx512.cc.
#include "neuquant32/neuquant32_literal.h"

#include <cstdio>

namespace nq {

namespace {

// Trains a one-dimensional row of neurons on sampled pixels, then orders it by green and finds the
// neuron nearest to a colour. Each sample picks two winners: one pays in bias for being nearest,
// the other moves toward the pixel and drags its neighbours along. Training holds channels at 16
// times their byte value, while the index and search need them back in 0 to 255, since green
// subscripts lookup_start. The search depends on the sorted order and start positions that the
// index step leaves in the network.
int32_t absolute(int32_t v) { return v < 0 ? -v : v; }

// Needs rad above 0. The inner division truncates before alpha is applied, so at alpha 1024 and
// rad 32 entry 1 is 1024 * 255 = 261120. Entries from rad up keep their old values.
void set_radius_weights(Network* net, int32_t alpha, int32_t rad) {
  for (int32_t m = 0; m < rad; ++m)
    net->radius_weights[m] =
        alpha * (((rad * rad - m * m) * 256) / (rad * rad));
}

// The factor 4 keeps every step on a pixel boundary. A prime that does not divide the length lets
// the wrapped walk reach every pixel before it repeats.
int64_t sample_step_for(int64_t length) {
  if (length % 499 != 0) return 4 * 499;
  if (length % 491 != 0) return 4 * 491;
  if (length % 487 != 0) return 4 * 487;
  return 4 * 503;
}

int32_t find_winners(Network* net, int32_t a, int32_t b, int32_t g, int32_t r,
                     int32_t* unbiased) {
  int32_t* bias = net->bias;
  int32_t* freq = net->freq;
  int32_t best_distance = 2147483647;
  int32_t best_biased = 2147483647;
  int32_t best_position = -1;
  int32_t best_biased_position = -1;
  for (int32_t j = 0; j < net->palette_size; ++j) {
    const neuron& n = net->neurons[j];
    int32_t dist = absolute(n.alpha - a) + absolute(n.blue - b) +
                   absolute(n.green - g) + absolute(n.red - r);
    if (dist < best_distance) {
      best_distance = dist;
      best_position = j;
    }
    // Bias is read before this sample's decay changes it, and the strict comparison leaves a tie
    // with the lower position.
    int32_t biased = dist - (bias[j] >> 12);
    if (biased < best_biased) {
      best_biased = biased;
      best_biased_position = j;
    }
    // What freq loses returns to bias 1024-fold, so freq * 1024 + bias stays constant: freq 32768
    // gives up 32 and bias gains 32768.
    int32_t decay = freq[j] >> 10;
    freq[j] -= decay;
    bias[j] += decay * 1024;
  }
  *unbiased = best_position;
  return best_biased_position;
}

// Division truncates toward zero, so a neuron never overshoots: 2457 pulled to 4080 with weight
// 261120 over 262144 gains 1616 and stops at 4073.
void move_neuron(neuron* n, int32_t weight, int32_t divisor, int32_t a,
                 int32_t b, int32_t g, int32_t r) {
  n->alpha -= (weight * n->alpha - weight * a) / divisor;
  n->blue -= (weight * n->blue - weight * b) / divisor;
  n->green -= (weight * n->green - weight * g) / divisor;
  n->red -= (weight * n->red - weight * r) / divisor;
}

void move_neighbours(Network* net, int32_t winner, int32_t rad, int32_t a,
                     int32_t b, int32_t g, int32_t r) {
  neuron* neurons = net->neurons;
  int32_t lo = winner - rad;
  // Both bounds are exclusive, so -1 lets neuron 0 move, and distances stay below rad, within the
  // weights last set.
  if (lo < 0) lo = -1;
  int32_t hi = winner + rad;
  if (hi > net->palette_size) hi = net->palette_size;
  int32_t j = winner + 1;
  int32_t k = winner - 1;
  int32_t m = 1;
  while (j < hi || k > lo) {
    int32_t weight = net->radius_weights[m++];
    if (j < hi) move_neuron(&neurons[j++], weight, 262144, a, b, g, r);
    if (k > lo) move_neuron(&neurons[k--], weight, 262144, a, b, g, r);
  }
}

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

void literal_learn(Network* net, const unsigned char* pixels, int64_t length,
                   int sample_factor, int verbose) {
  int32_t alpha_decrement = 30 + (sample_factor - 1) / 3;
  int64_t sample_count = length / (4 * int64_t{sample_factor});
  int64_t schedule_interval = sample_count / 100;
  // Under 100 samples the interval would be 0 and the modulo below would divide by it.
  if (schedule_interval == 0) schedule_interval = 1;
  set_radius_weights(net, 1024, 32);
  if (verbose) fprintf(stderr, "beginning 1D learning: initial radius=%d\n", 32);

  int64_t sample_step = sample_step_for(length);
  int32_t alpha = 1024;
  int32_t radius = 2048;
  int32_t rad = 32;
  int64_t position = 0;
  for (int64_t n = 0; n < sample_count;) {
    const unsigned char* p = pixels + position;
    int32_t a = p[3] << 4;
    int32_t b = p[2] << 4;
    int32_t g = p[1] << 4;
    int32_t r = p[0] << 4;

    int32_t unbiased;
    int32_t winner = find_winners(net, a, b, g, r, &unbiased);
    // The same exchange in reverse: 64 * 1024 is the 65536 taken from bias, which makes a frequent
    // winner less likely to be moved next time.
    net->freq[unbiased] += 64;
    net->bias[unbiased] -= 65536;
    move_neuron(&net->neurons[winner], alpha, 1024, a, b, g, r);
    if (rad != 0) move_neighbours(net, winner, rad, a, b, g, r);

    // A small image can need several wraps: with 40 bytes, 1996 comes down to 36, the tenth pixel.
    position += sample_step;
    while (position >= length) position -= length;

    ++n;
    if (n % schedule_interval == 0) {
      // The first decay takes alpha from 1024 to 990 and radius from 2048 to 1980, hence rad to
      // 30.
      alpha -= alpha / alpha_decrement;
      radius -= radius / 30;
      rad = radius >> 6;
      if (rad <= 1) rad = 0;
      if (rad != 0) set_radius_weights(net, alpha, rad);
    }
  }
  if (verbose) {
    float final_alpha = alpha * 0.0009765625f;
    fprintf(stderr, "finished 1D learning: final alpha=%f !\n",
            static_cast<double>(final_alpha));
  }
}

void literal_build_search_index(Network* net) {
  neuron* neurons = net->neurons;
  const int32_t palette_size = net->palette_size;
  int32_t* lookup_start = net->search.lookup_start;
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
    // A green's run ends here, so its start becomes the run's midpoint and the unused greens up to
    // the new value point at the new run.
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

int literal_search_nearest(const Network& net, int red, int green, int blue,
                           int alpha) {
  const neuron* neurons = net.neurons;
  const int32_t palette_size = net.palette_size;
  // One more than the largest distance, 4 * 255, so even the farthest neuron is accepted.
  int32_t best = 1021;
  int result = -1;
  int32_t i = net.search.lookup_start[green];
  int32_t j = i - 1;
  while (i < palette_size || j >= 0) {
    if (i < palette_size) {
      const neuron& p = neurons[i];
      int32_t d = p.green - green;
      // Green only grows on this side, so no later neuron can be nearer and the side is closed.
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

}  // namespace nq
