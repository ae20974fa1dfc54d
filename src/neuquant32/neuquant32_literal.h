// SPDX-License-Identifier: MIT
// The network's training and colour search in their plain, literal form:
// one neuron at a time, in the order the algorithm states. They work on the
// same Network state as the fast routines and must give the same result bit
// for bit. Only the tests and benchmarks link this; it is the reference
// that every faster route is checked against.
#ifndef TONAQ_NEUQUANT32_NEUQUANT32_LITERAL_H_
#define TONAQ_NEUQUANT32_NEUQUANT32_LITERAL_H_

#include <cstdint>

#include "neuquant32/neuquant32.h"

namespace nq {

// learn over `pixels` (`length` bytes) with `sample_factor`, on the network
// that network_init left; updates neurons, bias, freq and radius_weights.
// With `verbose` its two lines go to standard error.
void literal_learn(Network* net, const unsigned char* pixels, int64_t length,
                   int sample_factor, int verbose);

// build_search_index's ordering and lookup_start as a selection sort, the
// neurons and search.lookup_start only (not the rest of the search table).
void literal_build_search_index(Network* net);

// search_nearest as the walk from search.lookup_start[green], up then down
// in turn.
int literal_search_nearest(const Network& net, int red, int green, int blue,
                           int alpha);

}  // namespace nq

#endif  // TONAQ_NEUQUANT32_NEUQUANT32_LITERAL_H_
