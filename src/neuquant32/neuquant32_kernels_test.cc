// SPDX-License-Identifier: MIT
// Every kernel against the literal routines: the same network after learn
// and the same answer from search_nearest, bit for bit, over many random
// images and networks, ties and tiny palettes included. Each test runs
// once per kernel path and is skipped, by name, where the path cannot run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "neuquant32/neuquant32.h"
#include "neuquant32/kernel_path_test.h"
#include "neuquant32/neuquant32_kernels.h"
#include "neuquant32/neuquant32_literal.h"
#include "network_fixture.h"

namespace nq {
namespace {

using Pixels = std::vector<unsigned char>;

// The network the tests train and search: the unit tests' own, whose
// kernel the path fixture selects.
Network& net = nqtest::network();

std::vector<int> supported_kernels() {
  std::vector<int> ids;
  unsigned mask = neuquant_supported_kernels();
  for (int id = 0; id < 32; ++id)
    if (mask & (1u << id)) ids.push_back(id);
  return ids;
}

// Puts back the kernel chosen at start-up when a test ends.
class Kernels : public testing::Test {
 protected:
  void SetUp() override { original_ = neuquant_selected_kernel(&net); }
  void TearDown() override { neuquant_select_kernel(&net, original_); }
  int original_ = 0;
};

// What a trained network holds, for comparing two of them.
struct Snapshot {
  std::vector<neuron> neurons;
  std::vector<int32_t> bias, freq, radius_weights;

  static Snapshot capture(const Network& net, int size) {
    return Snapshot{
        std::vector<neuron>(net.neurons, net.neurons + size),
        std::vector<int32_t>(net.bias, net.bias + size),
        std::vector<int32_t>(net.freq, net.freq + size),
        std::vector<int32_t>(net.radius_weights, net.radius_weights + 32)};
  }
};

// The first difference, or empty when both networks are the same.
std::string difference(const Snapshot& want, const Snapshot& got) {
  for (size_t i = 0; i < want.neurons.size(); ++i) {
    const neuron& w = want.neurons[i];
    const neuron& g = got.neurons[i];
    if (w.alpha != g.alpha || w.blue != g.blue || w.green != g.green ||
        w.red != g.red || w.map_index != g.map_index)
      return "neuron " + std::to_string(i);
    if (want.bias[i] != got.bias[i]) return "bias " + std::to_string(i);
    if (want.freq[i] != got.freq[i]) return "freq " + std::to_string(i);
  }
  if (want.radius_weights != got.radius_weights) return "radius_weights";
  return "";
}

enum class Kind { kNoise, kFewColours, kFlat, kGradient, kTwoLevels };

Pixels make_image(Kind kind, int pixels, std::mt19937* random) {
  Pixels image(static_cast<size_t>(pixels) * 4);
  std::vector<unsigned char> palette(4 * 5);
  for (unsigned char& c : palette) c = static_cast<unsigned char>((*random)());
  for (int i = 0; i < pixels; ++i) {
    unsigned char* p = &image[static_cast<size_t>(i) * 4];
    for (int c = 0; c < 4; ++c) {
      switch (kind) {
        case Kind::kNoise:
          p[c] = static_cast<unsigned char>((*random)());
          break;
        case Kind::kFewColours:
          p[c] = palette[4 * ((*random)() % 5) + c];
          break;
        case Kind::kFlat:
          p[c] = palette[c];
          break;
        case Kind::kGradient:
          p[c] = static_cast<unsigned char>((i * (c + 1) * 255) / pixels);
          break;
        case Kind::kTwoLevels:
          p[c] = (*random)() % 2 ? 255 : 0;
          break;
      }
    }
  }
  return image;
}

struct Trained {
  Snapshot network;
  unsigned char colormap[256][4];
  std::vector<int32_t> lookup;
  std::vector<neuron> sorted;
};

// learn with the current kernel, or the literal one, then the rest of the
// network's stages.
Trained train_fully(const Pixels& image, int factor, int colours,
                    bool literal) {
  nqtest::train(image, factor, colours,
                literal ? nqtest::Learn::kLiteral : nqtest::Learn::kSelected);
  Trained t;
  t.network = Snapshot::capture(net, colours);
  std::memset(t.colormap, 0, sizeof t.colormap);
  nqtest::finish(t.colormap);
  t.lookup.assign(net.search.lookup_start, net.search.lookup_start + 256);
  t.sorted.assign(net.neurons, net.neurons + colours);
  return t;
}

TEST_F(Kernels, PortableAlwaysRunsAndUnknownKernelsAreRefused) {
  EXPECT_NE(neuquant_supported_kernels() & (1u << NEUQUANT_KERNEL_PORTABLE), 0u);
  int before = neuquant_selected_kernel(&net);
  EXPECT_EQ(neuquant_select_kernel(&net, -1), -1);
  EXPECT_EQ(neuquant_select_kernel(&net, 31), -1);
  EXPECT_EQ(neuquant_selected_kernel(&net), before);
  for (int id : supported_kernels()) {
    EXPECT_EQ(neuquant_select_kernel(&net, id), 0);
    EXPECT_EQ(neuquant_selected_kernel(&net), id);
  }
}

// Random images of every kind, lengths from 1 pixel up, palettes of 1 to
// 256 colours and sample factors 1 to 30.
TEST_P(KernelPath, LearnMatchesTheLiteralPassOnRandomImages) {
  std::mt19937 random(7);
  const Kind kinds[] = {Kind::kNoise, Kind::kFewColours, Kind::kFlat,
                        Kind::kGradient, Kind::kTwoLevels};
  for (int round = 0; round < 120; ++round) {
    Kind kind = kinds[round % 5];
    int pixels = round % 4 == 0 ? 1 + static_cast<int>(random() % 40)
                                : 1 + static_cast<int>(random() % 6000);
    int colours = round % 7 == 0 ? 1 + static_cast<int>(random() % 8)
                                 : 1 + static_cast<int>(random() % 256);
    if (round % 11 == 0) colours = 256;
    int factor = 1 + static_cast<int>(random() % 30);
    if (round % 3 == 0) factor = 1;
    Pixels image = make_image(kind, pixels, &random);
    Trained want = train_fully(image, factor, colours, true);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(pixels) +
                 " pixels, " + std::to_string(colours) + " colours, -s " +
                 std::to_string(factor));
    Trained got = train_fully(image, factor, colours, false);
    ASSERT_EQ(difference(want.network, got.network), "");
    ASSERT_EQ(0, std::memcmp(want.colormap, got.colormap, sizeof want.colormap));
    ASSERT_EQ(want.lookup, got.lookup);
    // Every pixel of the image gets the literal walk's answer.
    for (int i = 0; i < pixels; ++i) {
      const unsigned char* p = &image[static_cast<size_t>(i) * 4];
      ASSERT_EQ(search_nearest(net, p[0], p[1], p[2], p[3]),
                literal_search_nearest(net, p[0], p[1], p[2], p[3]))
          << "pixel " << i;
    }
  }
}

// One training sample on a state made by hand, the same for every kernel:
// a pixel at 2048 on every channel, the winner (position 128) on the pixel,
// its 31 neighbours on either side off it by small and large amounts both
// ways, and odd weights up to 2^18 - 1. So the products weight * (c - p)
// fall on many remainders modulo 2^18, and on each neighbour's red on
// -262143 = -(2^18 - 1) exactly (262143 = 27 x 7 x 19 x 73, so the weights
// are its divisors), which the division toward zero leaves unmoved and a
// rounding short by one moves. The learning runs never reach such products.
// The portable kernel, which the tests above hold to the literal form, is
// the reference.
TEST_P(KernelPath, NeighboursMoveAsTheDivisionTowardZeroAtEveryRemainder) {
  const int32_t offsets[] = {-1,   -2,  -3,    1,     2,    -5,   -7,   -15,   -16,
                             -17,  5,   -255,  -256,  -257, -1023, -2047, 2047, 17,
                             -999, 300, -1000, -4,    3,    -6,   4};
  const int32_t weights[] = {262143, 87381, 37449, 13797, 3591, 29127, 9709, 1387, 513, 511};
  auto weight_of = [&](int32_t m) { return weights[(m < 0 ? -m : m) % 10]; };
  auto offset_of = [&](int32_t m, int c) {
    return c == 3 ? -(262143 / weight_of(m)) : offsets[(4 * (m + 256) + c) % 25];
  };
  static const unsigned char pixel[4] = {128, 128, 128, 128};
  const int32_t winner = 128, p = 128 << 4;
  auto make_state = [&](TrainState* s) {
    for (int i = 0; i < kSlots; ++i) {
      s->alpha[i] = s->blue[i] = s->green[i] = s->red[i] = kFarChannel;
      s->bias[i] = s->freq[i] = 0;
    }
    s->palette_size = 256;
    for (int32_t j = 0; j < 256; ++j) {
      int32_t* channels[] = {s->alpha, s->blue, s->green, s->red};
      for (int c = 0; c < 4; ++c) {
        int32_t m = j - winner;
        channels[c][kLead + j] = p + (m == 0 ? 0 : offset_of(m, c));
      }
      s->freq[kLead + j] = 256;
    }
    s->pixels = pixel;
    s->length = 4;
    s->step = 4 * 499;
    s->position = 0;
    s->alpha_rate = 1023;
    s->rad = 32;
    for (int m = 1; m < 32; ++m) net.radius_weights[m] = weight_of(m);
    load_weights(s, net.radius_weights);
  };
  static TrainState want, got;
  make_state(&want);
  make_state(&got);
  train_function(NEUQUANT_KERNEL_PORTABLE)(&want, 1);
  // The products that tell the roundings apart are there: every
  // neighbour's red is where it was.
  for (int32_t m = -31; m < 32; ++m) {
    if (m == 0) continue;
    ASSERT_EQ(int64_t{weight_of(m)} * offset_of(m, 3), -262143) << m;
    ASSERT_EQ(want.red[kLead + winner + m], p + offset_of(m, 3)) << m;
  }
  train_function(kernel())(&got, 1);
  for (int i = 0; i < kSlots; ++i) {
    ASSERT_EQ(got.alpha[i], want.alpha[i]) << "slot " << i;
    ASSERT_EQ(got.blue[i], want.blue[i]) << "slot " << i;
    ASSERT_EQ(got.green[i], want.green[i]) << "slot " << i;
    ASSERT_EQ(got.red[i], want.red[i]) << "slot " << i;
    ASSERT_EQ(got.bias[i], want.bias[i]) << "slot " << i;
    ASSERT_EQ(got.freq[i], want.freq[i]) << "slot " << i;
  }
}

// Runs of samples on states made by hand whose freq sit on either side of
// 1024, where freq >> 10 starts to lose something: a kernel that skips
// the neurons whose freq no longer decays has to see each one cross, down
// by decay and up by the reward of 64, and keep bias following freq. The
// bias values are random, not what training would have left, and a few
// freq are negative. The portable kernel is the reference.
TEST_P(KernelPath, FreqAndBiasFollowTheDecayAcrossItsThreshold) {
  const int32_t freqs[] = {0,   1,    1023, 1024, 1025,  960,  961,   1087, 2047,
                           2048, 3000, 65536, 66559, -1, -1024, 1000, 1088, 1023};
  const int sizes[] = {1, 2, 7, 8, 9, 16, 17, 40, 100, 255, 256};
  std::mt19937 random(23);
  for (int size : sizes) {
    for (int rad : {0, 3, 32}) {
      // Few pixel colours, so that the same neurons win again and again
      // and their freq climb past 1024 under the rewards.
      Pixels image = make_image(Kind::kFewColours, 257, &random);
      auto make_state = [&](TrainState* s, std::mt19937 r) {
        for (int i = 0; i < kSlots; ++i) {
          s->alpha[i] = s->blue[i] = s->green[i] = s->red[i] = kFarChannel;
          s->bias[i] = s->freq[i] = 0;
        }
        s->palette_size = size;
        for (int j = 0; j < size; ++j) {
          for (int32_t* c : {s->alpha, s->blue, s->green, s->red})
            c[kLead + j] = static_cast<int32_t>(r() % 4096);
          s->freq[kLead + j] = freqs[(j + size) % 18];
          s->bias[kLead + j] = static_cast<int32_t>(r() % 2000000) - 1000000;
        }
        s->pixels = image.data();
        s->length = static_cast<int64_t>(image.size());
        s->step = 4 * 499;
        s->position = 0;
        s->alpha_rate = 700;
        s->rad = rad;
        for (int m = 0; m < 32; ++m)
          net.radius_weights[m] = (rad == 0 ? 0 : 700 * 256) - m * 97;
        load_weights(s, net.radius_weights);
      };
      static TrainState want, got;
      const std::mt19937 start = random;
      make_state(&want, start);
      make_state(&got, start);
      for (int64_t samples : {1, 5, 300}) {
        train_function(NEUQUANT_KERNEL_PORTABLE)(&want, samples);
        train_function(kernel())(&got, samples);
        for (int i = 0; i < kSlots; ++i) {
          SCOPED_TRACE("size " + std::to_string(size) + ", rad " + std::to_string(rad) +
                       ", slot " + std::to_string(i));
          ASSERT_EQ(got.freq[i], want.freq[i]);
          ASSERT_EQ(got.bias[i], want.bias[i]);
          ASSERT_EQ(got.alpha[i], want.alpha[i]);
          ASSERT_EQ(got.blue[i], want.blue[i]);
          ASSERT_EQ(got.green[i], want.green[i]);
          ASSERT_EQ(got.red[i], want.red[i]);
        }
      }
    }
  }
}

// Networks set by hand: channels from tiny ranges so that equal distances
// and equal greens abound, duplicated neurons, and every palette size.
TEST_P(KernelPath, SearchMatchesTheLiteralWalkOnRandomNetworks) {
  std::mt19937 random(99);
  const int ranges[] = {2, 3, 5, 16, 256, 0};
  for (int round = 0; round < 600; ++round) {
    // Range 0: only green differs, so every distance is the green difference
    // plus one constant, and the search's bounds meet it exactly.
    int range = ranges[round % 6];
    // Pixels are bytes: level + 1 below stays within 0 to 255.
    int level = static_cast<int>(random() % 255);
    net.palette_size =
        round < 256 ? round + 1 : 1 + static_cast<int>(random() % 256);
    for (int i = 0; i < net.palette_size; ++i) {
      if (i > 0 && random() % 4 == 0) {
        net.neurons[i] = net.neurons[random() % i];  // a duplicate colour
      } else {
        int span = range == 0 ? 256 : range;
        int base = static_cast<int>(random() % (257 - span));
        for (int32_t* c : {&net.neurons[i].alpha, &net.neurons[i].blue,
                           &net.neurons[i].green, &net.neurons[i].red})
          *c = base + static_cast<int>(random() % span);
        if (range == 0)
          net.neurons[i].alpha = net.neurons[i].blue = net.neurons[i].red =
              level;
      }
      net.neurons[i].map_index = i;
    }
    build_search_index(&net);
    for (int k = 0; k < 300; ++k) {
      int near = static_cast<int>(random() % net.palette_size);
      int r, g, b, a;
      if (range == 0) {
        r = b = a = level + (k % 3 == 0 ? 1 : 0);
        g = random() % 256;
      } else if (k % 2 == 0) {  // around a neuron, where ties are likeliest
        auto jitter = [&](int c) {
          return std::clamp(c + static_cast<int>(random() % 5) - 2, 0, 255);
        };
        r = jitter(net.neurons[near].red), g = jitter(net.neurons[near].green);
        b = jitter(net.neurons[near].blue), a = jitter(net.neurons[near].alpha);
      } else {
        r = random() % 256, g = random() % 256, b = random() % 256,
        a = random() % 256;
      }
      ASSERT_EQ(search_nearest(net, r, g, b, a),
                literal_search_nearest(net, r, g, b, a))
          << "palette " << net.palette_size << " range " << range << " pixel "
          << r << "," << g << "," << b << "," << a;
    }
  }
}

// A tie with the first block past the start, whose green difference alone
// equals the best distance: the search has to look into it. Pixel green 20
// starts at position 15; neuron 0 is at distance 31 but visited 30th,
// neuron 16 is at distance 31 too, all of it green, and visited third, so
// it wins. Every other neuron is farther.
TEST_P(KernelPath, SearchLooksIntoABlockWhoseGreenDifferenceEqualsTheBest) {
  net.palette_size = 32;
  for (int i = 0; i < 32; ++i) {
    int green = i < 15 ? 10 : 50 + (i - 15);
    net.neurons[i] = neuron{255, 0, green, i < 15 ? 0 : 200, i};
  }
  net.neurons[0].red = 179;   // 21 + 10 from the pixel
  net.neurons[15].red = 100;  // 100 + 30
  build_search_index(&net);
  ASSERT_EQ(net.search.lookup_start[20], 15);
  ASSERT_EQ(net.neurons[16].green, 51);
  ASSERT_EQ(literal_search_nearest(net, 200, 20, 0, 255), 16);
  EXPECT_EQ(search_nearest(net, 200, 20, 0, 255), 16);
}

// The two nearest neurons lie far from the start, one above and one below
// it, at the same distance: the walk takes whichever it meets first, the
// upper one when both are the same number of steps away. Neuron i has
// green i, so the pixel's green 128 starts at position 128; every other
// neuron is farther, through its red.
TEST_P(KernelPath, SearchTakesTheFirstOfTwoFarTiesInTheWalksOrder) {
  struct Case {
    int above, below;  // steps from position 128 up, and from 127 down
    int expected;      // position of the neuron the walk returns
  };
  const Case cases[] = {{70, 70, 198}, {70, 69, 58}, {69, 70, 197},
                        {100, 100, 228}, {2, 2, 130}, {64, 64, 192}};
  for (const Case& c : cases) {
    net.palette_size = 256;
    for (int i = 0; i < 256; ++i) net.neurons[i] = neuron{255, 0, i, 255, i};
    int up = 128 + c.above, down = 127 - c.below;
    // Equal distances: green differences plus red.
    int distance = std::max(up - 128, 128 - down) + 1;
    net.neurons[up].red = distance - (up - 128);
    net.neurons[down].red = distance - (128 - down);
    build_search_index(&net);
    ASSERT_EQ(net.search.lookup_start[128], 128);
    ASSERT_EQ(literal_search_nearest(net, 0, 128, 0, 255), c.expected);
    EXPECT_EQ(search_nearest(net, 0, 128, 0, 255), c.expected)
        << c.above << " up, " << c.below << " down";
  }
}

// Best distances about 255, where a distance stops fitting a byte: two
// neurons tie at `best`, every other one lies one farther, so below 255
// the nearest stand out from the rest by one and from 255 up all of them
// may read alike to a search in bytes. Neuron i has green i and the pixel
// green 128, so the walk starts at 128; red and blue make up the rest of
// each distance. The walk takes the tie it meets first, the upper one on
// equal steps. The palette sizes leave lanes past the palette in the last
// vector, or none.
TEST_P(KernelPath, SearchDecidesTiesAtDistancesAroundAByte) {
  struct Case {
    int best;      // the two nearest neurons' distance
    int up, down;  // their positions, above and below the start
    int expected;  // the one the walk meets first
  };
  const Case cases[] = {{253, 150, 110, 110}, {254, 150, 110, 110}, {255, 150, 110, 110},
                        {256, 150, 110, 110}, {254, 140, 116, 116}, {255, 140, 116, 116},
                        {254, 138, 117, 138}, {300, 131, 124, 131}, {500, 160, 90, 160}};
  for (int size : {161, 200, 256}) {
    for (const Case& c : cases) {
      net.palette_size = size;
      for (int i = 0; i < size; ++i) {
        int distance = (i == c.up || i == c.down ? c.best : c.best + 1) - std::abs(i - 128);
        int red = std::min(distance, 255);
        net.neurons[i] = neuron{255, distance - red, i, red, i};
      }
      build_search_index(&net);
      ASSERT_EQ(net.search.lookup_start[128], 128);
      ASSERT_EQ(literal_search_nearest(net, 0, 128, 0, 255), c.expected)
          << "best " << c.best << ", size " << size;
      EXPECT_EQ(search_nearest(net, 0, 128, 0, 255), c.expected)
          << "best " << c.best << ", ties at " << c.up << " and " << c.down
          << ", size " << size;
    }
  }
}

// A kernel chosen once keeps answering right while the table is rebuilt
// for other palette sizes, larger and smaller, as one file after another.
TEST_P(KernelPath, SearchFollowsTheTableAcrossRebuilds) {
  std::mt19937 random(3);
  for (int size : {256, 1, 33, 200, 64, 256, 17}) {
    net.palette_size = size;
    for (int i = 0; i < size; ++i)
      net.neurons[i] = neuron{static_cast<int32_t>(random() % 256),
                              static_cast<int32_t>(random() % 256),
                              static_cast<int32_t>(random() % 256),
                              static_cast<int32_t>(random() % 256), i};
    build_search_index(&net);
    for (int k = 0; k < 200; ++k) {
      int r = random() % 256, g = random() % 256, b = random() % 256, a = random() % 256;
      ASSERT_EQ(search_nearest(net, r, g, b, a),
                literal_search_nearest(net, r, g, b, a))
          << size << " colours";
    }
  }
}

// The extremes: all neurons equal, at either corner, pixels at the corners.
TEST_P(KernelPath, SearchMatchesTheLiteralWalkAtTheCorners) {
  const int values[] = {0, 255};
  for (int size : {1, 2, 15, 16, 17, 255, 256}) {
    for (int value : values) {
      net.palette_size = size;
      for (int i = 0; i < size; ++i)
        net.neurons[i] = neuron{value, value, value, value, i};
      build_search_index(&net);
      for (int r : values)
        for (int g : values)
          for (int b : values)
            for (int a : values)
              ASSERT_EQ(search_nearest(net, r, g, b, a),
                        literal_search_nearest(net, r, g, b, a))
                  << "size " << size << " net.neurons at " << value;
    }
  }
}

TONAQ_FOR_EVERY_KERNEL_PATH(KernelPath);

}  // namespace
}  // namespace nq
