// End to end: real PNG files in, palette PNGs out, checked with the test
// codec rather than with libpng.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;

std::string as_string(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
std::vector<uint8_t> as_bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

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
  std::vector<std::string> expected = {"IHDR"};
  if (out->gama) expected.push_back("gAMA");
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
  std::string problem = output_problem(*source, output, 256);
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
