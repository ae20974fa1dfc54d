// SPDX-License-Identifier: MIT
#include "network_fixture.h"

#include <cstdint>

#include "neuquant32/neuquant32_literal.h"

namespace nqtest {

// Runs the stages on one shared network: train initialises it and makes one learning pass, then
// finish unbiases it before deriving the palette and the search index.
nq::Network& network() {
  // Built on the first call, so later calls return the same object.
  static nq::Network net{};
  return net;
}

void train(const Pixels& pixels, int factor, int colours, Learn how,
           nq::Network* net) {
  const int64_t length = static_cast<int64_t>(pixels.size());
  nq::network_init(net, pixels.data(), length, factor, colours);
  if (how == Learn::kLiteral) {
    nq::literal_learn(net, pixels.data(), length, factor, 0);
  } else {
    tq::MessageSink quiet;
    nq::learn(net, 0, &quiet, tq::Progress{});
  }
}

void finish(unsigned char colormap[256][4], nq::Network* net) {
  nq::network_unbias(net);
  nq::network_palette(*net, colormap);
  nq::build_search_index(net);
}

}  // namespace nqtest
