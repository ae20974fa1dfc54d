// SPDX-License-Identifier: MIT
// The colour network's stages for the unit tests, in the order the run
// drives them, so that a test states only the stage it looks at. They work
// on the network's process-wide state.
#ifndef TONAQ_TEST_NETWORK_FIXTURE_H_
#define TONAQ_TEST_NETWORK_FIXTURE_H_

#include <vector>

namespace nqtest {

// RGBA bytes, four to a pixel.
using Pixels = std::vector<unsigned char>;

enum class Learn { kSelected, kLiteral };

// network_init on `pixels`, then one quiet training pass: learn on the
// selected kernel, or the literal reference.
void train(const Pixels& pixels, int factor, int colours,
           Learn how = Learn::kSelected);

// The stages after training: unbias, the palette into `colormap`, the
// search index.
void finish(unsigned char colormap[256][4]);

}  // namespace nqtest

#endif  // TONAQ_TEST_NETWORK_FIXTURE_H_
