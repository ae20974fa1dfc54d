// SPDX-License-Identifier: MIT
// The colour network's stages for the unit tests, in the order the run
// drives them, so that a test states only the stage it looks at. They work
// on the unit tests' own network, network(), unless given another.
#ifndef TONAQ_TEST_NETWORK_FIXTURE_H_
#define TONAQ_TEST_NETWORK_FIXTURE_H_

#include <vector>

#include "neuquant32/neuquant32.h"

namespace nqtest {

// RGBA bytes, four to a pixel.
using Pixels = std::vector<unsigned char>;

// The network the unit tests train and search, on the test thread; the
// kernel path fixture selects its kernel.
nq::Network& network();

enum class Learn { kSelected, kLiteral };

// network_init on `pixels`, then one quiet training pass: learn on the
// selected kernel, or the literal reference.
void train(const Pixels& pixels, int factor, int colours,
           Learn how = Learn::kSelected, nq::Network* net = &network());

// The stages after training: unbias, the palette into `colormap`, the
// search index.
void finish(unsigned char colormap[256][4], nq::Network* net = &network());

}  // namespace nqtest

#endif  // TONAQ_TEST_NETWORK_FIXTURE_H_
