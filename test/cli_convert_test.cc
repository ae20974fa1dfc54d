// SPDX-License-Identifier: MIT
// End to end: real PNG files in, palette PNGs out, checked with the test
// codec rather than with libpng.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;

using testenv::as_bytes;
using testenv::as_string;

// What is wrong with `output` as the quantized form of `input`, or empty.
std::string output_problem(const fixture::Image& input,
                           const std::vector<uint8_t>& output, int colours) {
  std::string error;
  std::optional<fixture::Image> out = fixture::decode(output, &error);
  if (!out) return "output does not decode: " + error;
  if (out->colour_type != 3 || out->bit_depth != 8)
    return "not an 8-bit palette image";
  if (out->width != input.width || out->height != input.height)
    return "size changed";
  if (out->interlaced != input.interlaced) return "interlace method changed";
  if (out->plte.size() != 3 * static_cast<size_t>(colours))
    return "palette has " + std::to_string(out->plte.size() / 3) +
           " entries, not " + std::to_string(colours);
  for (uint16_t index : out->samples)
    if (index >= colours) return "index " + std::to_string(index) + " past the palette";
  if (out->has_trns) {
    if (out->trns.empty() || out->trns.size() > static_cast<size_t>(colours))
      return "tRNS of " + std::to_string(out->trns.size()) + " entries";
    for (uint8_t alpha : out->trns)
      if (alpha == 255) return "an opaque entry in tRNS";
  }
  // Without gAMA libpng reports the gamma of a valid sRGB chunk, 45455.
  bool srgb = std::count(input.chunk_order.begin(), input.chunk_order.end(), "sRGB");
  bool gamma_ok = out->gama == input.gama ||
                  (!input.gama && srgb && out->gama == 45455u);
  if (!gamma_ok) return "gamma not carried over";
  // The input's colour chunks come through as they stood: each one the
  // output has is the input's first of its type, byte for byte.
  std::vector<std::string> expected = {"IHDR"};
  if (out->gama) expected.push_back("gAMA");
  for (const auto& [type, payload] : out->ancillary) {
    if (type == "gAMA" || type == "tRNS") continue;
    auto first = std::find_if(input.ancillary.begin(), input.ancillary.end(),
                              [&](const auto& c) { return c.first == type; });
    if (first == input.ancillary.end() || first->second != payload)
      return type + " is not the input's first " + type;
    expected.push_back(type);
  }
  if (std::count(expected.begin(), expected.end(), "sRGB") &&
      std::count(expected.begin(), expected.end(), "iCCP"))
    return "both sRGB and iCCP";
  expected.push_back("PLTE");
  if (out->has_trns) expected.push_back("tRNS");
  std::vector<std::string> chunks = out->chunk_order;
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  expected.insert(expected.end(), {"IDAT", "IEND"});
  if (chunks != expected) {
    std::string got;
    for (const std::string& c : out->chunk_order) got += c + " ";
    return "chunks: " + got;
  }
  return "";
}

using Colour = std::array<uint8_t, 4>;

// The distinct colours of 8-bit RGBA pixels in order of first appearance,
// at most `limit` + 1 of them.
std::vector<Colour> distinct_colours(const std::vector<uint8_t>& rgba,
                                     size_t limit = 256) {
  std::vector<Colour> colours;
  std::set<Colour> seen;
  for (size_t i = 0; i + 4 <= rgba.size() && colours.size() <= limit; i += 4) {
    Colour c = {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    if (seen.insert(c).second) colours.push_back(c);
  }
  return colours;
}

// What is wrong with `output` as the exact form of the pixels `rgba`, or
// empty: the palette must be the image's own colours, translucent ones
// first, each group in order of first appearance, tRNS exactly the
// translucent ones, and the output must decode to the very same pixels.
std::string exact_problem(const std::vector<uint8_t>& rgba,
                          const std::vector<uint8_t>& output) {
  std::optional<fixture::Image> out = fixture::decode(output);
  if (!out) return "output does not decode";
  std::vector<Colour> colours = distinct_colours(rgba);
  std::vector<Colour> palette;
  for (bool translucent : {true, false})
    for (const Colour& c : colours)
      if ((c[3] != 255) == translucent) palette.push_back(c);
  std::vector<uint8_t> plte, trns;
  for (const Colour& c : palette) {
    plte.insert(plte.end(), {c[0], c[1], c[2]});
    if (c[3] != 255) trns.push_back(c[3]);
  }
  if (out->plte != plte) return "palette is not the image's colours in order";
  if (out->has_trns != !trns.empty() || out->trns != trns)
    return "tRNS is not the translucent colours";
  if (fixture::to_rgba8(*out) != rgba) return "pixels changed";
  return "";
}

// Runs `work(i)` for i < count on up to `max_threads` threads; returns what
// each said.
std::vector<std::string> for_each_parallel(
    size_t count, unsigned max_threads,
    const std::function<std::string(size_t)>& work) {
  std::vector<std::string> results(count);
  std::atomic<size_t> next{0};
  unsigned threads =
      std::max(1u, std::min(max_threads, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < count;) results[i] = work(i);
    });
  for (std::thread& t : pool) t.join();
  return results;
}

std::vector<std::string> png_files(const std::string& dir) {
  std::vector<std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".png")
      files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Converts `input` in named mode (into a fresh directory) and in filter
// mode; returns what went wrong, or empty when both gave the same valid
// output.
std::string convert_valid(const std::string& input, const std::string& out_dir) {
  std::error_code ignored;
  fs::create_directories(out_dir, ignored);
  std::optional<fixture::Image> source = fixture::decode(fixture::read_file(input));
  if (!source) return "the test codec cannot read the input";

  testenv::Result named = testenv::run(testenv::tonaq_bin(), {"-d", out_dir, input});
  std::string name = fs::path(input).stem().string() + "-kv8.png";
  if (named.exit_code != 0) return "named run failed: " + named.err;
  if (!named.err.empty()) return "named run printed: " + named.err;
  std::vector<std::string> left = testenv::list_dir(out_dir);
  if (left != std::vector<std::string>{name}) return "unexpected files in the output directory";
  std::vector<uint8_t> output = fixture::read_file(out_dir + "/" + name);
  // An image of no more colours than the palette holds is kept exactly.
  std::vector<uint8_t> rgba = fixture::to_rgba8(*source);
  size_t colours = distinct_colours(rgba).size();
  bool exact = colours <= 256;
  std::string problem = output_problem(*source, output, exact ? colours : 256);
  if (problem.empty() && exact) problem = exact_problem(rgba, output);
  if (!problem.empty()) return problem;

  testenv::RunOptions options;
  options.stdin_file = input;
  testenv::Result filtered = testenv::run(testenv::tonaq_bin(), {}, options);
  if (filtered.exit_code != 0) return "filter run failed: " + filtered.err;
  if (filtered.out != as_string(output)) return "filter output differs from named output";
  return "";
}

// A damaged input fails and leaves nothing. (Filter mode reads through the
// same reader; its failure path is checked on a small input elsewhere.)
std::string convert_corrupt(const std::string& input, const std::string& out_dir) {
  std::error_code ignored;
  fs::create_directories(out_dir, ignored);
  testenv::Result named = testenv::run(testenv::tonaq_bin(), {"-d", out_dir, input});
  if (named.signal != 0) return "killed by signal " + std::to_string(named.signal);
  if (named.exit_code != 1) return "named run gave " + std::to_string(named.exit_code);
  if (named.err.find("  rwpng_read_image() error\n") == std::string::npos)
    return "no read error reported: " + named.err;
  if (!testenv::list_dir(out_dir).empty()) return "files left behind";
  return "";
}

void check_all(const std::vector<std::string>& inputs,
               std::string (*convert)(const std::string&, const std::string&),
               unsigned max_threads) {
  std::string scratch = testenv::make_temp_dir();
  std::vector<std::string> problems = for_each_parallel(
      inputs.size(), max_threads, [&](size_t i) {
        return convert(inputs[i], scratch + "/" + std::to_string(i));
      });
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(problems[i], "") << inputs[i];
}

bool is_corrupt_pngsuite(const std::string& path) {
  return fs::path(path).filename().string()[0] == 'x';
}

TEST(Convert, EveryValidPngSuiteFile) {
  REQUIRE_SHARED(suite, "testdata/pngsuite");
  std::vector<std::string> inputs = png_files(suite);
  std::erase_if(inputs, is_corrupt_pngsuite);
  ASSERT_GE(inputs.size(), 150u);
  check_all(inputs, convert_valid, 8);
}

TEST(Convert, EveryValidLibpngTestFile) {
  REQUIRE_SHARED(suite, "testdata/libpng-testpngs");
  std::vector<std::string> inputs = png_files(suite);
  // Indices past the end of the palette (badpal/) are read by libpng, as
  // black; so are empty ancillary chunks, which only draw a warning.
  std::erase_if(inputs, [](const std::string& p) {
    return p.find("/crashers/") != std::string::npos &&
           !p.ends_with("/empty_ancillary_chunks.png");
  });
  ASSERT_GE(inputs.size(), 150u);
  check_all(inputs, convert_valid, 8);
}

// The valid files of the corpus that have no more colours than a palette
// holds (the others only go through the network, as every suite file does).
TEST(Convert, EveryCorpusFileOfFewColoursIsKeptExactly) {
  REQUIRE_SHARED(corpus, "corpus");
  std::vector<std::string> inputs;
  for (const char* folder : {"photos", "alpha", "large", "odd"}) {
    for (const std::string& path : png_files(corpus + "/" + folder)) {
      std::vector<uint8_t> bytes = fixture::read_file(path);
      std::optional<fixture::Image> image = fixture::decode(bytes);
      ASSERT_TRUE(image) << path << ": the test codec cannot read it";
      // An animation's colours are those of all its frames, and its output
      // is an animation: the animation tests check those frame by frame.
      if (fixture::decode_animation(bytes)) continue;
      if (distinct_colours(fixture::to_rgba8(*image)).size() <= 256)
        inputs.push_back(path);
    }
  }
  EXPECT_GE(inputs.size(), 20u);
  check_all(inputs, convert_valid, 8);
}

// Damaged files that libpng still reads (a bad palette index, a second or a
// late tRNS) and the test codec reads alike come back exactly too.
TEST(Convert, DamagedButReadableFilesOfFewColoursAreKeptExactly) {
  REQUIRE_SHARED(damaged, "corpus/damaged");
  int checked = 0;
  for (const std::string& path : png_files(damaged)) {
    std::optional<fixture::Image> image = fixture::decode(fixture::read_file(path));
    if (!image) continue;
    std::vector<uint8_t> rgba = fixture::to_rgba8(*image);
    if (distinct_colours(rgba).size() > 256) continue;
    testenv::RunOptions options;
    options.stdin_file = path;
    testenv::Result r = testenv::run(testenv::tonaq_bin(), {}, options);
    if (r.exit_code != 0) continue;  // refused: the corruption check's domain
    EXPECT_EQ(exact_problem(rgba, as_bytes(r.out)), "") << path;
    ++checked;
  }
  EXPECT_GE(checked, 3);
}

// An 8-bit image of `width` x `height` pixels of colour type 6, or 0 or 2
// when every pixel is opaque grey or opaque; `paint` gives pixel (x, y).
fixture::Image painted(uint32_t width, uint32_t height, int colour_type,
                       bool interlaced, Colour (*paint)(uint32_t, uint32_t)) {
  return fixture::make_image({width, height, colour_type, interlaced},
                             [paint](uint32_t x, uint32_t y) {
                               const Colour c = paint(x, y);
                               return fixture::Pixel{c[0], c[1], c[2], c[3]};
                             });
}

// A 16x16 icon of 5 colours: a blue disc with a white centre and an orange
// dot, a translucent shadow, on a transparent background.
Colour favicon(uint32_t x, uint32_t y) {
  int dx = static_cast<int>(x) - 7, dy = static_cast<int>(y) - 7;
  int r2 = dx * dx + dy * dy;
  if (x == 9 && y == 5) return {250, 150, 20, 255};
  if (r2 <= 4) return {255, 255, 255, 255};
  if (r2 <= 36) return {30, 30, 200, 255};
  if (r2 <= 49 && dx + dy > 0) return {0, 0, 0, 96};
  return {0, 0, 0, 0};
}

// Each pixel its own colour, a quarter of them translucent.
Colour each_its_own(uint32_t x, uint32_t y) {
  return {static_cast<uint8_t>(x * 16 + y), static_cast<uint8_t>(y),
          static_cast<uint8_t>(x), static_cast<uint8_t>(y % 4 ? 255 : 200)};
}

struct FewColoursCase {
  const char* what;
  fixture::Image image;
  std::vector<std::string> args;
  int palette;   // entries expected
  bool exact;    // kept exactly, else the network's result
  int translucent;
};

std::vector<FewColoursCase> few_colours_cases() {
  fixture::Image keyed = painted(4, 3, 2, false, [](uint32_t x, uint32_t y) {
    return (x + y) % 3 ? Colour{10, 20, 30, 255} : Colour{200, 100, 50, 255};
  });
  keyed.has_trns = true;
  keyed.trns = {0, 10, 0, 20, 0, 30};  // (10, 20, 30) is transparent
  auto grey = [](uint32_t, uint32_t) { return Colour{128, 128, 128, 255}; };
  auto black_and_white = [](uint32_t x, uint32_t y) {
    return (x + y) % 2 ? Colour{0, 0, 0, 255} : Colour{255, 255, 255, 255};
  };
  auto twenty = [](uint32_t x, uint32_t y) {
    return Colour{static_cast<uint8_t>(x * 50), static_cast<uint8_t>(y * 60), 90, 255};
  };
  auto one_more = [](uint32_t x, uint32_t y) {  // 16 x 17: a row of one new colour
    return y == 16 ? Colour{1, 2, 3, 255} : each_its_own(x, y);
  };
  auto translucent = [](uint32_t x, uint32_t) {
    return Colour{static_cast<uint8_t>(x * 9), 40, 80, static_cast<uint8_t>(x * 40)};
  };
  return {
      {"1x1 grey", painted(1, 1, 0, false, grey), {}, 1, true, 0},
      {"2x2 black and white", painted(2, 2, 6, false, black_and_white), {}, 2, true, 0},
      {"favicon", painted(16, 16, 6, false, favicon), {}, 5, true, 2},
      {"favicon, interlaced", painted(16, 16, 6, true, favicon), {}, 5, true, 2},
      {"favicon at -n 5", painted(16, 16, 6, false, favicon), {"-n", "5"}, 5, true, 2},
      {"favicon at -n 8", painted(16, 16, 6, true, favicon), {"-n", "8"}, 5, true, 2},
      {"favicon at -n 4", painted(16, 16, 6, false, favicon), {"-n", "4"}, 4, false, 0},
      {"20 colours at -n 16", painted(5, 4, 2, false, twenty), {"-n", "16"}, 16, false, 0},
      {"20 colours at -n 32", painted(5, 4, 2, false, twenty), {"-n", "32"}, 20, true, 0},
      {"only translucent colours", painted(6, 2, 6, false, translucent), {}, 6, true, 6},
      {"RGB colour key", keyed, {}, 2, true, 1},
      {"256 colours", painted(16, 16, 6, false, each_its_own), {}, 256, true, 64},
      {"256 colours, interlaced", painted(16, 16, 6, true, each_its_own), {}, 256, true, 64},
      {"257 colours", painted(16, 17, 6, false, one_more), {}, 256, false, 0},
  };
}

std::string remapping_line(int translucent) {
  return "  remapping colormap to eliminate opaque tRNS-chunk entries..." +
         std::to_string(translucent) + (translucent == 1 ? " entry" : " entries") +
         " left\n";
}

// Images of no more colours than the palette come back exactly, in both
// programs alike; one colour more and the network decides as before.
TEST(Convert, ImagesOfFewColoursAreKeptExactly) {
  std::string dir = testenv::make_temp_dir();
  for (const FewColoursCase& c : few_colours_cases()) {
    SCOPED_TRACE(c.what);
    fixture::write_file(dir + "/in.png", fixture::encode(c.image));
    testenv::RunOptions options;
    options.stdin_file = dir + "/in.png";
    std::vector<std::string> args = c.args;
    args.push_back("-v");
    testenv::Result r = testenv::run(testenv::tonaq_bin(), args, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    testenv::Result mt = testenv::run(testenv::tonaq_mt_bin(), args, options);
    EXPECT_EQ(mt.exit_code, 0);
    EXPECT_TRUE(mt.out == r.out) << "tonaq-mt wrote other bytes";
    EXPECT_EQ(mt.err, r.err);

    std::vector<uint8_t> output = as_bytes(r.out);
    EXPECT_EQ(output_problem(c.image, output, c.palette), "");
    const std::string head = "  quantizing: stdin \n";
    const std::string tail = "No errors detected while quantizing 1 image.\n";
    if (c.exact) {
      EXPECT_EQ(exact_problem(fixture::to_rgba8(c.image), output), "");
      EXPECT_EQ(r.err, head + "  image has only " + std::to_string(c.palette) +
                           (c.palette == 1 ? " colour" : " colours") +
                           ": kept exactly\n" + remapping_line(c.translucent) + tail);
    } else {
      EXPECT_EQ(r.err.rfind(head + "beginning 1D learning: initial radius=32\n", 0), 0u)
          << r.err;
      EXPECT_EQ(r.err.find("kept exactly"), std::string::npos) << r.err;
    }
  }
}

TEST(Convert, EveryCorruptFileFailsCleanly) {
  REQUIRE_SHARED(pngsuite, "testdata/pngsuite");
  REQUIRE_SHARED(crashers, "testdata/libpng-testpngs/crashers");
  std::vector<std::string> inputs = png_files(pngsuite);
  std::erase_if(inputs, [](const std::string& p) { return !is_corrupt_pngsuite(p); });
  for (const std::string& p : png_files(crashers))
    if (!p.ends_with("/empty_ancillary_chunks.png")) inputs.push_back(p);
  ASSERT_GE(inputs.size(), 30u);
  // libpng allocates and clears a whole gigabyte for each chunk that
  // claims to be that long (huge_*), so only a few run at once.
  check_all(inputs, convert_corrupt, 3);
}

// The palette-index layout, not the interlacing, decides the indices.
TEST(Convert, InterlacedAndPlainTwinsGiveTheSameIndices) {
  REQUIRE_SHARED(suite, "testdata/pngsuite");
  std::string scratch = testenv::make_temp_dir();
  int pairs = 0;
  for (const std::string& plain : png_files(suite)) {
    std::string name = fs::path(plain).filename().string();
    if (name.rfind("basn", 0) != 0) continue;
    std::string twin = suite + "/basi" + name.substr(4);
    if (!fs::exists(twin)) continue;
    SCOPED_TRACE(name);
    testenv::RunOptions a, b;
    a.stdin_file = plain;
    b.stdin_file = twin;
    testenv::Result ra = testenv::run(testenv::tonaq_bin(), {}, a);
    testenv::Result rb = testenv::run(testenv::tonaq_bin(), {}, b);
    if (fixture::to_rgba8(*fixture::decode(fixture::read_file(plain))) !=
        fixture::to_rgba8(*fixture::decode(fixture::read_file(twin))))
      continue;  // not the same picture
    ASSERT_EQ(ra.exit_code, 0) << ra.err;
    ASSERT_EQ(rb.exit_code, 0) << rb.err;
    std::optional<fixture::Image> ia = fixture::decode(as_bytes(ra.out));
    std::optional<fixture::Image> ib = fixture::decode(as_bytes(rb.out));
    ASSERT_TRUE(ia && ib);
    EXPECT_FALSE(ia->interlaced);
    EXPECT_TRUE(ib->interlaced);
    EXPECT_EQ(ia->samples, ib->samples);
    EXPECT_EQ(ia->plte, ib->plte);
    EXPECT_EQ(ia->trns, ib->trns);
    ++pairs;
  }
  EXPECT_GE(pairs, 10);
}

// The fixture's picture, 24 x 20 with gAMA: more colours than a palette
// holds, made here so these checks need no shared data.
fixture::Image ramp_image(bool interlaced) {
  fixture::Image image = fixture::test_picture({24, 20, 6, interlaced});
  image.gama = 45455;
  return image;
}

TEST(Convert, EveryPaletteSizeAndSampleFactorGivesAValidFile) {
  std::string dir = testenv::make_temp_dir();
  fixture::Image image = ramp_image(false);
  fixture::write_file(dir + "/in.png", fixture::encode(image));
  for (int colours : {1, 2, 16, 256}) {
    for (int factor : {1, 3, 10}) {
      SCOPED_TRACE("-n " + std::to_string(colours) + " -s " + std::to_string(factor));
      testenv::RunOptions options;
      options.stdin_file = dir + "/in.png";
      testenv::Result r = testenv::run(
          testenv::tonaq_bin(),
          {"-n", std::to_string(colours), "-s", std::to_string(factor)}, options);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, colours == 1 ? "  -n option requested 1 colors, which is silly.\n"
                                      "  Setting number of colors to the minimum value of 1!\n"
                                    : "");
      EXPECT_EQ(output_problem(image, as_bytes(r.out), colours), "");
    }
  }
}

TEST(Convert, OneColourMapsEveryPixelToIndexZero) {
  std::string dir = testenv::make_temp_dir();
  fixture::write_file(dir + "/in.png", fixture::encode(ramp_image(true)));
  testenv::RunOptions options;
  options.stdin_file = dir + "/in.png";
  testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-n", "1"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::optional<fixture::Image> out = fixture::decode(as_bytes(r.out));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->plte.size(), 3u);
  EXPECT_EQ(out->samples, std::vector<uint16_t>(24 * 20, 0));
}

TEST(Convert, InterlacingChangesOnlyTheLayout) {
  std::string dir = testenv::make_temp_dir();
  std::vector<fixture::Image> outputs;
  for (bool interlaced : {false, true}) {
    fixture::Image image = ramp_image(interlaced);
    fixture::write_file(dir + "/in.png", fixture::encode(image));
    testenv::RunOptions options;
    options.stdin_file = dir + "/in.png";
    testenv::Result r = testenv::run(testenv::tonaq_bin(), {}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(output_problem(image, as_bytes(r.out), 256), "");
    outputs.push_back(*fixture::decode(as_bytes(r.out)));
  }
  EXPECT_EQ(outputs[0].samples, outputs[1].samples);
  EXPECT_EQ(outputs[0].plte, outputs[1].plte);
  EXPECT_EQ(outputs[0].trns, outputs[1].trns);
}

}  // namespace
