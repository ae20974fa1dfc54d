// SPDX-License-Identifier: MIT
// The network's training and colour search in their plain, literal form:
// one neuron at a time, in the order the algorithm states. They work on the
// same process-wide state as the fast routines and must give the same
// result bit for bit. Only the tests and benchmarks link this; it is the
// reference that every faster route is checked against.
#ifndef TONAQ_NEUQUANT32_NEUQUANT32_LITERAL_H_
#define TONAQ_NEUQUANT32_NEUQUANT32_LITERAL_H_

#include <cstdint>

namespace nq {

// learn over `pixels` (`length` bytes) with `sample_factor`, on the network
// that network_init left; updates neurons, bias, freq and radius_weights.
void literal_learn(const unsigned char* pixels, int64_t length,
                   int sample_factor, int verbose);

// build_search_index's ordering and lookup_start as a selection sort, the
// neurons only (not the kernels' search table).
void literal_build_search_index();

// search_nearest as the walk from lookup_start[green], up then down in turn.
int literal_search_nearest(int red, int green, int blue, int alpha);

}  // namespace nq

#endif  // TONAQ_NEUQUANT32_NEUQUANT32_LITERAL_H_
