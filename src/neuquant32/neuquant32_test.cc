// SPDX-License-Identifier: MIT
#include "neuquant32/neuquant32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "neuquant32/neuquant32_literal.h"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define TONAQ_HAVE_MMAP 1
#endif

#include "network_fixture.h"
#include "progress_log.h"

namespace nq {
namespace {

// The network the tests train and search: the unit tests' own.
Network& net = nqtest::network();

// learn on it, its lines (with `verbose`) on standard error.
void learn_on_net(int verbose) {
  tq::MessageSink standard_error;
  learn(&net, verbose, &standard_error, tq::Progress{});
}

using Rgba = std::array<unsigned char, 4>;
using Pixels = std::vector<unsigned char>;

void set_pixel(Pixels* image, int64_t index, Rgba colour) {
  std::copy(colour.begin(), colour.end(), image->begin() + index * 4);
}

Pixels solid_image(int pixels, Rgba colour) {
  Pixels image(static_cast<size_t>(pixels) * 4);
  for (int i = 0; i < pixels; ++i) set_pixel(&image, i, colour);
  return image;
}

using nqtest::train;

// Trains with verbose on and returns what learn printed.
std::string train_verbose(const Pixels& image, int factor, int colours) {
  network_init(&net, image.data(), static_cast<int64_t>(image.size()), factor,
               colours);
  testing::internal::CaptureStderr();
  learn_on_net(1);
  return testing::internal::GetCapturedStderr();
}

// The final alpha of the verbose close, back at its 1024 = 1.0 scale.
int32_t final_alpha(const std::string& messages) {
  const std::string key = "finished 1D learning: final alpha=";
  size_t at = messages.find(key);
  if (at == std::string::npos) return -1;
  return static_cast<int32_t>(std::lround(
      std::strtod(messages.c_str() + at + key.size(), nullptr) * 1024));
}

bool same_channels(const neuron& a, const neuron& b) {
  return a.alpha == b.alpha && a.blue == b.blue && a.green == b.green &&
         a.red == b.red;
}

bool is_zero(const neuron& n) {
  return n.alpha == 0 && n.blue == 0 && n.green == 0 && n.red == 0 &&
         n.map_index == 0;
}

// A pixel's colour at training scale, in neuron field order.
neuron trained(Rgba c) {
  return neuron{c[3] * 16, c[2] * 16, c[1] * 16, c[0] * 16, 0};
}

int channel_distance(const neuron& n, const neuron& m) {
  return std::abs(n.alpha - m.alpha) + std::abs(n.blue - m.blue) +
         std::abs(n.green - m.green) + std::abs(n.red - m.red);
}

void scribble_state() {
  for (neuron& n : net.neurons) n = neuron{777, 777, 777, 777, 77};
  std::fill(std::begin(net.bias), std::end(net.bias), 12345);
  std::fill(std::begin(net.freq), std::end(net.freq), 999);
}

// Sets neuron i to (red, green, blue, alpha) with map_index i.
void set_neuron(int i, int red, int green, int blue, int alpha) {
  net.neurons[i] = neuron{alpha, blue, green, red, i};
}

// --- Initialisation -------------------------------------------------------

TEST(NetworkInit, StartValuesSpreadAlongTheGreyDiagonal) {
  struct Case {
    int colours;
    int32_t freq;
    std::vector<int32_t> values;  // channel value of neuron i, or empty
    int32_t spacing;              // when evenly spaced: value = spacing * i
  };
  const Case cases[] = {
      {256, 256, {}, 16},
      {16, 4096, {}, 256},
      {3, 21845, {0, 1365, 2730}, 0},
      {2, 32768, {0, 2048}, 0},
      {1, 65536, {0}, 0},
  };
  unsigned char pixel[4] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colours);
    scribble_state();
    network_init(&net, pixel, 4, 1, c.colours);
    EXPECT_EQ(net.palette_size, c.colours);
    for (int i = 0; i < 256; ++i) {
      const neuron& n = net.neurons[i];
      if (i >= c.colours) {
        EXPECT_TRUE(is_zero(n)) << "record " << i;
        continue;
      }
      int32_t v = c.values.empty() ? c.spacing * i : c.values[i];
      EXPECT_TRUE(same_channels(n, neuron{v, v, v, v, 0})) << "neuron " << i;
      EXPECT_EQ(n.map_index, 0);
      EXPECT_EQ(net.freq[i], c.freq);
      EXPECT_EQ(net.bias[i], 0);
    }
  }
}

TEST(NetworkInit, SmallerRunClearsEveryRecordBeyondItsPalette) {
  Pixels image = solid_image(300, {200, 30, 90, 128});
  set_pixel(&image, 7, {0, 255, 0, 255});
  train(image, 1, 256);
  network_unbias(&net);
  build_search_index(&net);

  network_init(&net, image.data(), static_cast<int64_t>(image.size()), 1, 8);
  for (int i = 0; i < 8; ++i) {
    int32_t v = 512 * i;
    EXPECT_TRUE(same_channels(net.neurons[i], neuron{v, v, v, v, 0})) << i;
    EXPECT_EQ(net.neurons[i].map_index, 0) << i;
  }
  for (int i = 8; i < 256; ++i)
    EXPECT_TRUE(is_zero(net.neurons[i])) << "record " << i;
}

// --- Training -------------------------------------------------------------

TEST(Learn, FewerPixelsThanTheSampleFactorLeavesTheStartValues) {
  struct Case {
    int pixels, factor, colours;
  };
  for (const Case& c : {Case{1, 2, 16}, Case{3, 4, 2}, Case{99, 100, 256}}) {
    SCOPED_TRACE(c.pixels);
    Pixels image = solid_image(c.pixels, {255, 255, 255, 255});
    network_init(&net, image.data(), static_cast<int64_t>(image.size()),
                 c.factor, c.colours);
    std::vector<neuron> start(net.neurons, net.neurons + c.colours);
    testing::internal::CaptureStderr();
    learn_on_net(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "beginning 1D learning: initial radius=32\n"
              "finished 1D learning: final alpha=1.000000 !\n");
    for (int i = 0; i < c.colours; ++i) {
      EXPECT_TRUE(same_channels(net.neurons[i], start[i])) << i;
      EXPECT_EQ(net.freq[i], 65536 / c.colours);
      EXPECT_EQ(net.bias[i], 0);
    }
  }
}

TEST(Learn, HundredByHundredImageTakesExactlyHundredDecaySteps) {
  std::mt19937 random(7);
  Pixels image(100 * 100 * 4);
  for (unsigned char& byte : image) byte = static_cast<unsigned char>(random());
  std::string messages = train_verbose(image, 1, 256);
  EXPECT_EQ(messages,
            "beginning 1D learning: initial radius=32\n"
            "finished 1D learning: final alpha=0.048828 !\n");
  for (int i = 0; i < 256; ++i) {
    for (int32_t c : {net.neurons[i].alpha, net.neurons[i].blue,
                      net.neurons[i].green, net.neurons[i].red}) {
      ASSERT_GE(c, 0) << "neuron " << i;
      ASSERT_LE(c, 4095) << "neuron " << i;
    }
  }
}

// Below 100 samples every sample is a decay step, so k black samples end
// with k steps taken. One white sample added after them lands at the top
// neuron of 64 (the black ones train the bottom), and the neurons it drags
// along show the rad in force after k steps; alpha shows in the verbose close.
// Weight 0 is alpha x 256 while rad lasts and keeps its last value after.
TEST(Learn, DecayScheduleShrinksAlphaAndRadius) {
  struct Case {
    int steps;
    int32_t alpha;
    int32_t rad;
    int32_t weight0;
  };
  const Case cases[] = {{0, 1024, 32, 1024 * 256}, {1, 990, 30, 990 * 256},
                        {2, 957, 29, 957 * 256},   {10, 734, 22, 734 * 256},
                        {50, 200, 6, 200 * 256},   {85, 72, 2, 72 * 256},
                        {86, 70, 0, 72 * 256},     {100, 50, 0, 72 * 256}};
  const Rgba black = {0, 0, 0, 0};
  const int top = 63;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    // No samples at all for 0 steps: one pixel under a sample factor of 2.
    Pixels blacks = solid_image(std::max(c.steps, 1), black);
    std::string messages = train_verbose(blacks, c.steps == 0 ? 2 : 1, 64);
    EXPECT_EQ(final_alpha(messages), c.alpha);
    EXPECT_EQ(net.radius_weights[0], c.weight0);
    std::vector<neuron> before(net.neurons, net.neurons + 64);

    // Sample n is pixel n * 499 of the image, wrapped; the white one is last.
    int pixels = c.steps + 1;
    Pixels image = solid_image(pixels, black);
    set_pixel(&image, (c.steps * 499) % pixels, {255, 255, 255, 255});
    train(image, 1, 64);
    for (int i = 0; i < 64; ++i) {
      bool dragged = i == top || top - i < c.rad;
      EXPECT_EQ(!same_channels(net.neurons[i], before[i]), dragged)
          << "neuron " << i;
    }
  }
}

TEST(Learn, AlphaDecrementGrowsWithTheSampleFactor) {
  // One sample, hence one decay step: alpha = 1024 - 1024 / (30 + (s - 1) / 3).
  struct Case {
    int factor;
    int32_t alpha;
  };
  for (const Case& c : {Case{1, 990}, Case{3, 990}, Case{4, 991}, Case{10, 993},
                        Case{100, 1008}}) {
    SCOPED_TRACE(c.factor);
    Pixels image = solid_image(c.factor, {10, 20, 30, 40});
    EXPECT_EQ(final_alpha(train_verbose(image, c.factor, 4)), c.alpha);
  }
}

// With one neuron the network ends next to the last sampled pixel (exactly on
// it when that is the first sample, at alpha 1.0). Marked pixels get colours
// far apart; the rest are grey. The sample factor sets how many samples.
TEST(Learn, SamplesWalkTheImageByAPrimeStepAndWrap) {
  struct Case {
    const char* what;
    int64_t pixels;
    int factor;
    std::vector<int64_t> marked;
    int64_t last_sampled;
  };
  const std::vector<int64_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {
      {"first sample", 10, 10, ten, 0},
      {"10 pixels wrap to pixel 9", 10, 5, ten, 9},
      {"then pixel 8", 10, 3, ten, 8},
      // 1996 bytes divide by 499, so the step is 4 x 491.
      {"499 x 1 second sample", 499, 249, {0, 483, 491, 498}, 491},
      {"499 x 1 third sample", 499, 166, {0, 483, 491, 498}, 483},
      // Divisible by 499 and 491: the step is 4 x 487.
      {"499 x 491 second sample",
       499 * 491,
       122504,
       {0, 487, 491, 499, 503},
       487},
  };
  const Rgba grey = {128, 128, 128, 128};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pixels image = solid_image(static_cast<int>(c.pixels), grey);
    std::vector<Rgba> colours;
    for (size_t k = 0; k < c.marked.size(); ++k) {
      // Every channel 0 or 255 by the bits of k + 1: at least 255 apart.
      unsigned bits = static_cast<unsigned>(k + 1);
      Rgba colour;
      for (int ch = 0; ch < 4; ++ch) colour[ch] = (bits >> ch) & 1 ? 255 : 0;
      colours.push_back(colour);
      set_pixel(&image, c.marked[k], colour);
    }
    train(image, c.factor, 1);
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(is_zero(net.neurons[i])) << i;

    size_t expected =
        std::find(c.marked.begin(), c.marked.end(), c.last_sampled) -
        c.marked.begin();
    if (c.last_sampled == 0) {
      EXPECT_TRUE(same_channels(net.neurons[0], trained(colours[expected])));
      continue;
    }
    int nearest_distance = channel_distance(net.neurons[0], trained(grey));
    int64_t nearest = -1;
    for (size_t k = 0; k < colours.size(); ++k) {
      int d = channel_distance(net.neurons[0], trained(colours[k]));
      if (d < nearest_distance) {
        nearest_distance = d;
        nearest = c.marked[k];
      }
    }
    EXPECT_EQ(nearest, c.last_sampled);
  }
}

TEST(Learn, FirstSampleCopiesThePixelAndDragsOnlyNeighboursWithinRadius) {
  const Rgba pixel = {37, 201, 90, 150};
  const neuron target = trained(pixel);
  Pixels image = solid_image(1, pixel);
  network_init(&net, image.data(), 4, 1, 256);
  std::vector<neuron> start(net.neurons, net.neurons + 256);
  int winner = 0;
  for (int i = 1; i < 256; ++i) {
    if (channel_distance(start[i], target) <
        channel_distance(start[winner], target))
      winner = i;
  }
  learn_on_net(0);

  EXPECT_TRUE(same_channels(net.neurons[winner], target))
      << "winner " << winner;
  auto toward = [](int32_t before, int32_t after, int32_t goal) {
    return std::abs(after - goal) <= std::abs(before - goal) &&
           (after - goal) * (before - goal) >= 0;
  };
  for (int i = 0; i < 256; ++i) {
    if (i == winner) continue;
    const neuron& n = net.neurons[i];
    const neuron& s = start[i];
    if (std::abs(i - winner) >= 32) {
      EXPECT_TRUE(same_channels(n, s)) << "neuron " << i;
      continue;
    }
    EXPECT_FALSE(same_channels(n, s)) << "neuron " << i;
    EXPECT_TRUE(toward(s.alpha, n.alpha, target.alpha) &&
                toward(s.blue, n.blue, target.blue) &&
                toward(s.green, n.green, target.green) &&
                toward(s.red, n.red, target.red))
        << "neuron " << i;
  }
}

// Five neurons at 0, 819, 1638, 2457, 3276: the neighbourhood of 32 reaches
// past both ends, and each move truncates toward zero (white pulls up,
// where flooring would overshoot by one).
TEST(Learn, NeighbourMovesTruncateAndClipAtTheEnds) {
  struct Case {
    Rgba pixel;
    int32_t expected[5];
  };
  const Case cases[] = {
      {{255, 255, 255, 255}, {4016, 4041, 4070, 4073, 4080}},
      {{0, 0, 0, 0}, {0, 4, 7, 29, 52}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.pixel[0]});
    train(solid_image(1, c.pixel), 1, 5);
    for (int i = 0; i < 5; ++i) {
      int32_t v = c.expected[i];
      EXPECT_TRUE(same_channels(net.neurons[i], neuron{v, v, v, v, 0}))
          << "neuron " << i << " red " << net.neurons[i].red;
    }
    for (int i = 5; i < 256; ++i) ASSERT_TRUE(is_zero(net.neurons[i])) << i;
  }
}

// Two neurons at 0 and 2048, the pixel at 1024 in every channel: equal
// distances, so bias alone picks the neuron that takes the pixel.
TEST(Learn, BiasBreaksTiesWithAnArithmeticShiftTakenBeforeTheDecay) {
  struct Case {
    const char* what;
    int32_t bias0, bias1, freq0, freq1;
    int winner;
  };
  const Case cases[] = {
      {"plain tie goes to the lower position", 0, 0, 32768, 32768, 0},
      {"-1024 >> 12 is -1", -1024, 0, 32768, 32768, 1},
      {"-1 >> 12 is -1", -1, 0, 32768, 32768, 1},
      {"4095 >> 12 is 0", 0, 4095, 32768, 32768, 0},
      {"4096 >> 12 is 1", 0, 4096, 32768, 32768, 1},
      {"net.bias read before this sample's decay", 0, 0, 0, 4096, 0},
  };
  const Rgba pixel = {64, 64, 64, 64};
  const neuron target = trained(pixel);
  Pixels image = solid_image(1, pixel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    network_init(&net, image.data(), 4, 1, 2);
    net.bias[0] = c.bias0;
    net.bias[1] = c.bias1;
    net.freq[0] = c.freq0;
    net.freq[1] = c.freq1;
    learn_on_net(0);
    EXPECT_TRUE(same_channels(net.neurons[c.winner], target));
    EXPECT_FALSE(same_channels(net.neurons[1 - c.winner], target));
  }
}

TEST(Learn, UnbiasedWinnerIsRewardedWhileTheBiasedOneMoves) {
  Pixels image = solid_image(1, {64, 64, 64, 64});
  network_init(&net, image.data(), 4, 1, 2);
  net.bias[0] = -1024;  // neuron 1 moves, but neuron 0 is the plain nearest
  learn_on_net(0);
  EXPECT_TRUE(same_channels(net.neurons[1], neuron{1024, 1024, 1024, 1024, 0}));
  // Every neuron loses freq >> 10 = 32 to bias (x 1024); the winner gains
  // 64 of freq and loses 65536 of bias.
  EXPECT_EQ(net.freq[0], 32768 - 32 + 64);
  EXPECT_EQ(net.bias[0], -1024 + 32 * 1024 - 65536);
  EXPECT_EQ(net.freq[1], 32768 - 32);
  EXPECT_EQ(net.bias[1], 32 * 1024);
}

// The learning phase is told from 0 to 1, never falling, after every
// hundredth of the samples (every sample below 100 of them), and the hook
// changes nothing of the network or of what learn prints.
TEST(Learn, TellsItsProgressAfterEveryHundredthAndChangesNothing) {
  std::mt19937 random(5);
  for (int pixels : {1, 57, 100, 1000, 123457}) {
    for (int factor : {1, 3}) {
      SCOPED_TRACE(std::to_string(pixels) + " pixels, -s " +
                   std::to_string(factor));
      Pixels image(static_cast<size_t>(pixels) * 4);
      for (unsigned char& byte : image)
        byte = static_cast<unsigned char>(random());
      std::string quiet_messages = train_verbose(image, factor, 64);
      std::vector<neuron> quiet(net.neurons, net.neurons + 64);

      testctx::ProgressLog log;
      const std::vector<testctx::ProgressReport>& reports = log.reports;
      network_init(&net, image.data(), static_cast<int64_t>(image.size()),
                   factor, 64);
      tq::MessageSink standard_error;
      testing::internal::CaptureStderr();
      learn(&net, 1, &standard_error, log.hook());
      EXPECT_EQ(testing::internal::GetCapturedStderr(), quiet_messages);
      for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(same_channels(net.neurons[i], quiet[i])) << "neuron " << i;

      const int64_t samples = int64_t{pixels} / factor;
      ASSERT_GE(reports.size(), 2u);
      EXPECT_EQ(reports.front().fraction, 0.0);
      EXPECT_EQ(reports.back().fraction, 1.0);
      const double most = samples == 0 ? 1.0 : std::max(0.01, 1.0 / samples);
      for (size_t k = 0; k < reports.size(); ++k) {
        EXPECT_EQ(reports[k].phase, tq::PROGRESS_LEARNING);
        if (k == 0) continue;
        EXPECT_GE(reports[k].fraction, reports[k - 1].fraction);
        EXPECT_LE(reports[k].fraction - reports[k - 1].fraction, most + 1e-12)
            << "report " << k;
      }
    }
  }
}

TEST(Learn, SameInputGivesTheSameNetworkWhateverCameBefore) {
  std::mt19937 random(11);
  Pixels first(3000 * 4), other(777 * 4);
  for (unsigned char& byte : first) byte = static_cast<unsigned char>(random());
  for (unsigned char& byte : other)
    byte = static_cast<unsigned char>(random() & 0xf0);

  // Entries of freq and bias past the palette keep stale values nobody reads.
  auto snapshot = [] {
    std::vector<int32_t> state;
    for (const neuron& n : net.neurons)
      state.insert(state.end(), {n.alpha, n.blue, n.green, n.red, n.map_index});
    state.insert(state.end(), net.freq, net.freq + net.palette_size);
    state.insert(state.end(), net.bias, net.bias + net.palette_size);
    return state;
  };
  train(first, 2, 100);
  std::vector<int32_t> once = snapshot();
  train(other, 1, 256);
  network_unbias(&net);
  build_search_index(&net);
  train(first, 2, 100);
  EXPECT_EQ(snapshot(), once);
}

#ifdef TONAQ_HAVE_MMAP
// A big image of black pixels for free: an untouched anonymous mapping reads
// as zeros and costs no memory, so only the pages the samples visit (and
// the pixels a test sets) are ever mapped.
class BlackImage {
 public:
  explicit BlackImage(int64_t length) : size_(static_cast<size_t>(length)) {
    void* mapping = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return;
#ifdef MADV_HUGEPAGE
    madvise(mapping, size_, MADV_HUGEPAGE);  // fewer page faults
#endif
    pixels_ = static_cast<unsigned char*>(mapping);
  }
  ~BlackImage() {
    if (pixels_) munmap(pixels_, size_);
  }
  BlackImage(const BlackImage&) = delete;
  BlackImage& operator=(const BlackImage&) = delete;
  unsigned char* pixels() const { return pixels_; }

 private:
  size_t size_;
  unsigned char* pixels_ = nullptr;
};

// 499 x 491 x 487 pixels: the byte length divides by all three, so the
// step is 4 x 503 and the second of two samples is pixel 503, not 487.
TEST(Learn, LengthDivisibleByThreePrimesStepsBy503) {
  const int64_t pixel_count = int64_t{499} * 491 * 487;
  BlackImage image(pixel_count * 4);
  if (!image.pixels()) GTEST_SKIP() << "cannot map the image";
  std::memset(image.pixels() + 503 * 4, 255, 4);
  network_init(&net, image.pixels(), pixel_count * 4,
               static_cast<int>(pixel_count / 2), 1);
  learn_on_net(0);
  EXPECT_GT(net.neurons[0].red, 3000);
  EXPECT_TRUE(same_channels(net.neurons[0],
                            neuron{net.neurons[0].red, net.neurons[0].red,
                                   net.neurons[0].red, net.neurons[0].red, 0}));
}

TEST(Learn, ByteLengthsPastInt32MaxTrainWithoutOverflow) {
  const int64_t length = (int64_t{1} << 31) + (int64_t{1} << 28);
  BlackImage image(length);
  if (!image.pixels()) GTEST_SKIP() << "cannot map " << length << " bytes";
  unsigned char* pixels = image.pixels();

  // All pixels black but the last one sampled, which lies past 2^31 bytes:
  // only it can move the single neuron off zero.
  const int factor = 540;
  const int64_t step = 4 * 499;  // the length is no multiple of 499
  ASSERT_NE(length % 499, 0);
  const int64_t samples = length / (4 * factor);
  const int64_t last = ((samples - 1) * step) % length;
  ASSERT_GT(last, INT32_MAX);
  std::memset(pixels + last, 255, 4);
  network_init(&net, pixels, length, factor, 1);
  learn_on_net(0);
  neuron after_last = net.neurons[0];

  // 4 x a sample factor of 2^29 is 2^31: one sample, the white first pixel.
  std::memset(pixels, 255, 4);
  network_init(&net, pixels, length, 1 << 29, 1);
  learn_on_net(0);
  neuron after_first = net.neurons[0];

  EXPECT_GT(after_last.red, 0);
  EXPECT_LT(after_last.red, 4080);
  EXPECT_TRUE(
      same_channels(after_last, neuron{after_last.red, after_last.red,
                                       after_last.red, after_last.red, 0}));
  EXPECT_TRUE(same_channels(after_first, neuron{4080, 4080, 4080, 4080, 0}));
}
#endif

// --- Palette and search index ---------------------------------------------

TEST(NetworkUnbias, RoundsToEightBitsAndClampsOnlyAtTheTop) {
  struct Case {
    int32_t trained;
    int32_t eight_bit;
  };
  const Case cases[] = {{0, 0},      {7, 0},      {8, 1},     {24, 2},
                        {4087, 255}, {4088, 255}, {4095, 255}};
  const int n = 7;
  net.palette_size = n;
  // Each channel meets every value, so a channel mix-up shows.
  for (int i = 0; i < n; ++i) {
    net.neurons[i] =
        neuron{cases[i].trained, cases[(i + 1) % n].trained,
               cases[(i + 2) % n].trained, cases[(i + 3) % n].trained, 99};
  }
  net.neurons[n] = neuron{4000, 4000, 4000, 4000, 42};
  network_unbias(&net);
  for (int i = 0; i < n; ++i) {
    const neuron& got = net.neurons[i];
    EXPECT_EQ(got.alpha, cases[i].eight_bit) << i;
    EXPECT_EQ(got.blue, cases[(i + 1) % n].eight_bit) << i;
    EXPECT_EQ(got.green, cases[(i + 2) % n].eight_bit) << i;
    EXPECT_EQ(got.red, cases[(i + 3) % n].eight_bit) << i;
    EXPECT_EQ(got.map_index, i);
  }
  EXPECT_TRUE(same_channels(net.neurons[n], neuron{4000, 4000, 4000, 4000, 0}));
  EXPECT_EQ(net.neurons[n].map_index, 42);
}

// Only alpha moves, only for the neurons in use, and only to the levels.
TEST(NetworkSnapAlpha, MovesEachAlphaToTheNearestLevelAndNothingElse) {
  bool present[256] = {};
  present[0] = present[255] = true;
  const AlphaLevels levels = alpha_levels_from(present);
  const int alphas[] = {0, 1, 127, 128, 254, 255};
  const int snapped[] = {0, 0, 0, 255, 255, 255};
  net.palette_size = 6;
  for (int i = 0; i < 6; ++i)
    net.neurons[i] = neuron{alphas[i], 10 + i, 20 + i, 30 + i, 5 - i};
  net.neurons[6] = neuron{128, 1, 2, 3, 77};
  network_snap_alpha(&net, levels);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(net.neurons[i].alpha, snapped[i]) << i;
    EXPECT_TRUE(same_channels(net.neurons[i],
                              neuron{snapped[i], 10 + i, 20 + i, 30 + i, 0}))
        << i;
    EXPECT_EQ(net.neurons[i].map_index, 5 - i) << i;
  }
  EXPECT_EQ(net.neurons[6].alpha, 128);
}

TEST(NetworkPalette, EntryKHoldsNeuronKAsRedGreenBlueAlpha) {
  net.palette_size = 3;
  for (int i = 0; i < 3; ++i) set_neuron(i, 10 + i, 20 + i, 30 + i, 40 + i);
  unsigned char colormap[256][4];
  std::memset(colormap, 0xee, sizeof colormap);
  network_palette(net, colormap);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        (Rgba{colormap[i][0], colormap[i][1], colormap[i][2], colormap[i][3]}),
        (Rgba{static_cast<unsigned char>(10 + i),
              static_cast<unsigned char>(20 + i),
              static_cast<unsigned char>(30 + i),
              static_cast<unsigned char>(40 + i)}))
        << i;
  }
  for (int i = 3; i < 256; ++i) EXPECT_EQ(colormap[i][0], 0xee) << i;
}

TEST(BuildSearchIndex, SortsByGreenAndStartsRunsInTheirMiddle) {
  net.palette_size = 4;
  const int greens[4] = {5, 3, 5, 3};
  for (int i = 0; i < 4; ++i)
    set_neuron(i, 100 + i, greens[i], 110 + i, 120 + i);
  std::fill(std::begin(net.search.lookup_start),
            std::end(net.search.lookup_start), -7);
  build_search_index(&net);

  const int order[4] = {1, 3, 2, 0};
  for (int i = 0; i < 4; ++i) {
    const neuron& n = net.neurons[i];
    int m = order[i];
    EXPECT_EQ(n.map_index, m) << i;
    // The whole record moved with its map_index.
    EXPECT_TRUE(
        same_channels(n, neuron{120 + m, 110 + m, greens[m], 100 + m, 0}))
        << i;
  }
  const int32_t head[6] = {0, 0, 0, 1, 2, 2};
  for (int g = 0; g < 256; ++g)
    EXPECT_EQ(net.search.lookup_start[g], g < 6 ? head[g] : 3) << g;
}

TEST(BuildSearchIndex, StartsAtTheMiddleOfEveryRun) {
  struct Case {
    std::vector<int> greens;    // already in order
    std::vector<int32_t> head;  // lookup_start from green 0 on
    int32_t tail;               // every later entry
  };
  const Case cases[] = {
      {{1, 7, 7, 7}, {0, 0, 1, 1, 1, 1, 1, 2}, 3},
      {{2, 4, 4, 4, 4, 9}, {0, 0, 0, 1, 3, 5, 5, 5, 5, 5}, 5},
      {{0, 0, 0, 255}, {1}, 3},
  };
  for (const Case& c : cases) {
    net.palette_size = static_cast<int32_t>(c.greens.size());
    for (int i = 0; i < net.palette_size; ++i)
      set_neuron(i, 0, c.greens[i], 0, 0);
    build_search_index(&net);
    for (int g = 0; g < 256; ++g) {
      int32_t expected =
          g < static_cast<int>(c.head.size()) ? c.head[g] : c.tail;
      EXPECT_EQ(net.search.lookup_start[g], expected)
          << "green " << g << " of case " << c.greens[1];
    }
  }
}

// The sort is not stable, so equal greens end in the order its swaps leave
// them; every search start depends on it. Against the selection sort, over
// greens from ranges small enough for long runs, orders already sorted,
// reversed and shuffled, and every palette size, one call after another.
TEST(BuildSearchIndex, OrdersAsTheSelectionSortDoes) {
  std::mt19937 random(23);
  const int ranges[] = {1, 2, 3, 7, 40, 256};
  for (int round = 0; round < 1500; ++round) {
    int size = round < 256 ? round + 1 : 1 + static_cast<int>(random() % 256);
    int range = ranges[round % 6];
    int low = static_cast<int>(random() % (257 - range));
    std::vector<neuron> start(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i)
      start[i] = neuron{static_cast<int32_t>(random() % 256), static_cast<int32_t>(random() % 256),
                        low + static_cast<int32_t>(random() % range),
                        static_cast<int32_t>(random() % 256), i};
    auto by_green = [](const neuron& a, const neuron& b) { return a.green < b.green; };
    if (round % 5 == 1) std::sort(start.begin(), start.end(), by_green);
    if (round % 5 == 2) std::sort(start.rbegin(), start.rend(), by_green);
    net.palette_size = size;
    std::copy(start.begin(), start.end(), net.neurons);
    literal_build_search_index(&net);
    std::vector<neuron> want(net.neurons, net.neurons + size);
    std::vector<int32_t> want_lookup(net.search.lookup_start,
                                     net.search.lookup_start + 256);

    std::copy(start.begin(), start.end(), net.neurons);
    std::fill(std::begin(net.search.lookup_start),
              std::end(net.search.lookup_start), -7);
    build_search_index(&net);
    for (int i = 0; i < size; ++i) {
      ASSERT_EQ(net.neurons[i].map_index, want[i].map_index)
          << "position " << i << ", " << size << " net.neurons, greens " << low
          << " + " << range;
      ASSERT_TRUE(same_channels(net.neurons[i], want[i])) << "position " << i;
    }
    ASSERT_EQ(std::vector<int32_t>(net.search.lookup_start,
                                   net.search.lookup_start + 256),
              want_lookup)
        << size << " net.neurons, greens " << low << " + " << range;
  }
}

TEST(BuildSearchIndex, OneNeuronAnswersEveryPixel) {
  net.palette_size = 1;
  set_neuron(0, 9, 77, 200, 30);
  std::fill(std::begin(net.search.lookup_start),
            std::end(net.search.lookup_start), -7);
  build_search_index(&net);
  for (int g = 0; g < 256; ++g) ASSERT_EQ(net.search.lookup_start[g], 0) << g;
  for (Rgba p :
       {Rgba{0, 0, 0, 0}, Rgba{255, 255, 255, 255}, Rgba{9, 77, 200, 30}})
    EXPECT_EQ(search_nearest(net, p[0], p[1], p[2], p[3]), 0);
}

// --- Colour search ---------------------------------------------------------

TEST(SearchNearest, EqualDistancesGoToTheFirstVisited) {
  struct Case {
    const char* what;
    Rgba first, second;  // map_index 0 and 1
    Rgba pixel;
    int expected;
  };
  const Case cases[] = {
      {"10 from both, start at 0",
       {0, 100, 0, 255},
       {20, 100, 0, 255},
       {10, 100, 0, 255},
       0},
      {"11 from both, start at 1",
       {0, 100, 0, 255},
       {20, 100, 0, 255},
       {10, 101, 0, 255},
       1},
      {"1020 from both", {0, 0, 0, 0}, {0, 0, 0, 0}, {255, 255, 255, 255}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net.palette_size = 2;
    set_neuron(0, c.first[0], c.first[1], c.first[2], c.first[3]);
    set_neuron(1, c.second[0], c.second[1], c.second[2], c.second[3]);
    build_search_index(&net);
    EXPECT_EQ(
        search_nearest(net, c.pixel[0], c.pixel[1], c.pixel[2], c.pixel[3]),
        c.expected);
  }
  // The first case's index: green 100 starts mid-run at 0, 101 past it at 1.
  net.palette_size = 2;
  set_neuron(0, 0, 100, 0, 255);
  set_neuron(1, 20, 100, 0, 255);
  build_search_index(&net);
  EXPECT_EQ(net.search.lookup_start[100], 0);
  EXPECT_EQ(net.search.lookup_start[101], 1);
}

TEST(SearchNearest, GreenAboveEveryNeuronStaysInsideThePalette) {
  net.palette_size = 3;
  set_neuron(0, 0, 10, 0, 255);
  set_neuron(1, 0, 20, 0, 255);
  set_neuron(2, 0, 30, 0, 255);
  build_search_index(&net);
  // A record past the palette that would match the pixel exactly.
  net.neurons[3] = neuron{70, 60, 200, 50, 9};
  EXPECT_EQ(net.search.lookup_start[200], 2);
  EXPECT_EQ(search_nearest(net, 50, 200, 60, 70), 2);
  net.neurons[3] = neuron{};
}

// Random networks, some with channels from a tiny range so ties abound:
// the answer is at the least distance, and among equals the first in the
// visiting order i0, i0 - 1, i0 + 1, i0 - 2, ... from lookup_start[green].
TEST(SearchNearest, MatchesBruteForceOnRandomNetworks) {
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    int range = round % 3 == 0 ? 4 : 256;
    net.palette_size = 1 + static_cast<int>(random() % 256);
    for (int i = 0; i < net.palette_size; ++i) {
      set_neuron(i, random() % range, random() % range, random() % range,
                 random() % range);
    }
    std::vector<neuron> trained_order(net.neurons,
                                      net.neurons + net.palette_size);
    build_search_index(&net);

    // The index: greens ascending, same records, starts in range.
    std::vector<int> seen(net.palette_size, 0);
    for (int i = 0; i < net.palette_size; ++i) {
      if (i > 0) {
        ASSERT_LE(net.neurons[i - 1].green, net.neurons[i].green);
      }
      const neuron& n = net.neurons[i];
      ASSERT_TRUE(same_channels(n, trained_order[n.map_index]));
      ++seen[n.map_index];
    }
    ASSERT_EQ(std::count(seen.begin(), seen.end(), 1), net.palette_size);
    for (int g = 0; g < 256; ++g) {
      int s = net.search.lookup_start[g];
      ASSERT_GE(s, 0);
      ASSERT_LT(s, net.palette_size);
      auto first_at_least =
          std::find_if(net.neurons, net.neurons + net.palette_size,
                       [g](const neuron& n) { return n.green >= g; });
      if (first_at_least == net.neurons + net.palette_size) {
        ASSERT_EQ(s, net.palette_size - 1) << "green " << g;
      } else if (first_at_least->green == g) {
        ASSERT_EQ(net.neurons[s].green, g) << "green " << g;
      } else {
        ASSERT_EQ(s, first_at_least - net.neurons) << "green " << g;
      }
    }

    for (int k = 0; k < 50; ++k) {
      int r = random() % 256, g = random() % 256, b = random() % 256,
          a = random() % 256;
      if (range == 4) r %= 4, g %= 4, b %= 4, a %= 4;
      int start = net.search.lookup_start[g];
      int best = INT_MAX, expected = -1;
      for (int step = 0; step < 2 * net.palette_size + 1; ++step) {
        int i = step % 2 == 0 ? start + step / 2 : start - (step + 1) / 2;
        if (i < 0 || i >= net.palette_size) continue;
        const neuron& n = net.neurons[i];
        int d = std::abs(n.red - r) + std::abs(n.green - g) +
                std::abs(n.blue - b) + std::abs(n.alpha - a);
        if (d < best) best = d, expected = n.map_index;
      }
      ASSERT_EQ(search_nearest(net, r, g, b, a), expected)
          << "palette " << net.palette_size << " pixel " << r << "," << g << ","
          << b << "," << a;
    }
  }
}

}  // namespace
}  // namespace nq
