// SPDX-License-Identifier: MIT
#include "network_fixture.h"

#include <cstdint>

#include "neuquant32/neuquant32.h"
#include "neuquant32/neuquant32_literal.h"

namespace nqtest {

// Drives the network's stages over the process-wide state: train must come first because
// network_init sets that state up, and finish then unbiases before the palette is read and the
// search index built.
void train(const Pixels& pixels, int factor, int colours, Learn how) {
  const int64_t length = static_cast<int64_t>(pixels.size());
  nq::network_init(pixels.data(), length, factor, colours);
  if (how == Learn::kLiteral) {
    nq::literal_learn(pixels.data(), length, factor, 0);
  } else {
    nq::learn(0);
  }
}

void finish(unsigned char colormap[256][4]) {
  nq::network_unbias();
  nq::network_palette(colormap);
  nq::build_search_index();
}

}  // namespace nqtest
