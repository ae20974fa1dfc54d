// SPDX-License-Identifier: MIT
// Pinned golden results of two conversions of an image made here: what the
// program decides (header, palette, transparency, gamma, every pixel's index)
// and the messages it prints, and, where the same zlib is in use, the exact
// bytes of the files. Any change to the network, the palette ordering or the
// writer shows up here; another zlib build (zlib-ng in compatibility mode,
// say) compresses the same decisions into other bytes, so only the byte check
// depends on zlib.
//
// The values below were produced once by the finished program, not derived
// independently. When a change of output is intended, regenerate them: run
// this test, check the reported output (it must still decode as a sensible
// palette image), and paste the "actual" values from the failure report
// here, saying in the commit why the output changed.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

// SHA-256 (FIPS 180-4), as lower-case hex.
std::string sha256_hex(const std::string& data) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
      0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
      0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
      0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
      0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
      0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
      0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
      0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message = data;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  message += '\x80';
  while (message.size() % 64 != 56) message += '\0';
  for (int i = 7; i >= 0; --i) message += static_cast<char>(bits >> (8 * i));

  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int b = 0; b < 4; ++b)
        w[i] = w[i] << 8 |
               static_cast<unsigned char>(message[block + 4 * i + b]);
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    uint32_t e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                    ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +
                    ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    uint32_t v[8] = {a, b, c, d, e, f, g, hh};
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::string hex;
  char digit[9];
  for (uint32_t word : h) {
    snprintf(digit, sizeof digit, "%08x", word);
    hex += digit;
  }
  return hex;
}

TEST(Golden, Sha256MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// A 32x32 RGBA picture: colour ramps, a translucent band, a transparent
// patch and a few hard edges, all from fixed formulas.
fixture::Image golden_image(bool interlaced) {
  fixture::Image image = fixture::make_image(
      {32, 32, 6, interlaced}, [](uint32_t x, uint32_t y) {
        uint16_t r = static_cast<uint16_t>(x * 8);
        uint16_t g = static_cast<uint16_t>(y * 8);
        uint16_t b = static_cast<uint16_t>((x + y) % 16 < 8 ? 200 : 40);
        uint16_t a = 255;
        if (y >= 24) a = static_cast<uint16_t>(x * 7);
        if (x >= 26 && y < 6) r = g = b = a = 0;
        return fixture::Pixel{r, g, b, a};
      });
  image.gama = 45455;
  return image;
}

using testenv::as_string;

// The zlib whose deflate stream is in the pinned file digests.
constexpr const char* kGoldenZlib = "1.2.13";

struct Golden {
  const char* what;
  bool interlaced;
  std::vector<std::string> options;
  // What the program decided, as read back by the test's own decoder.
  const char* header;   // IHDR and the chunk sequence, see describe()
  int palette_entries;  // PLTE
  const char* palette_sha256;
  int trns_entries;     // tRNS
  const char* trns_sha256;
  const char* indices_sha256;  // the decoded index of every pixel
  // The whole file, valid only with kGoldenZlib.
  const char* file_sha256;
  const char* err;
};

const Golden kGoldens[] = {
    {"default options, row by row", false, {"-v"},
     "32x32 depth 8 type 3 interlace 0 gAMA 45455 IHDR gAMA PLTE tRNS IDAT IEND",
     256, "def0f5fa029fd7e4835244aa7d5795a982c0fa69f94dd13cc2b8e5b25ae069fd",
     110, "28d752a473bb2ec3d3f82782301f8ee493a439d63b3e63868f3f384f0e83ef5d",
     "c5dcba64bb525e5c4865a4f43aa3cce94955e4d07870194b52387bb80c780085",
     "c65932f5e0eb0c100cade20ca1269d3d217bfcb7abdc2871851a2be016c32bf8",
     "  quantizing: golden.png \n"
     "beginning 1D learning: initial radius=32\n"
     "finished 1D learning: final alpha=0.036133 !\n"
     "  remapping colormap to eliminate opaque tRNS-chunk entries..."
     "110 entries left\n"
     "No errors detected while quantizing 1 image.\n"},
    {"16 colours, every pixel sampled, interlaced", true,
     {"-v", "-n", "16", "-s", "1"},
     "32x32 depth 8 type 3 interlace 1 gAMA 45455 IHDR gAMA PLTE tRNS IDAT IEND",
     16, "26dac094c1455bf41783cdaaa82ed22c0157cda369b8b9050df9ff29b9f91f90",
     7, "7d89aeb8dc263bde86f613e0298a502d6845fd0925f38e3e5b0dc41b2915501b",
     "676e4af36c92eabfa5fcde16ffb0ab55c3fd70dd63044c42a3eb52dcc1ac500d",
     "8eb124cf39bcc310dd25f2418689dcccbf4ddc082ffe440d645ea67967ac09ac",
     "  quantizing: golden.png \n"
     "beginning 1D learning: initial radius=32\n"
     "finished 1D learning: final alpha=0.046875 !\n"
     "  remapping colormap to eliminate opaque tRNS-chunk entries..."
     "7 entries left\n"
     "No errors detected while quantizing 1 image.\n"},
};

// The header fields, the gamma and the chunk types in file order, with a
// run of IDAT chunks as one (how the data is split depends on zlib).
std::string describe(const fixture::Image& image) {
  std::string text = std::to_string(image.width) + "x" +
                     std::to_string(image.height) + " depth " +
                     std::to_string(image.bit_depth) + " type " +
                     std::to_string(image.colour_type) + " interlace " +
                     std::to_string(image.interlaced ? 1 : 0) + " gAMA " +
                     (image.gama ? std::to_string(*image.gama) : "none");
  std::string last;
  for (const std::string& type : image.chunk_order) {
    if (type == "IDAT" && last == "IDAT") continue;
    text += " " + type;
    last = type;
  }
  return text;
}

std::string indices_of(const fixture::Image& image) {
  std::string indices;
  for (uint16_t index : image.samples) indices += static_cast<char>(index);
  return indices;
}

// Converts golden.png in `dir` with both programs and hands each output,
// with the messages, to `check`.
template <typename Check>
void convert_goldens(const Check& check) {
  std::string dir = testenv::make_temp_dir();
  for (const Golden& golden : kGoldens) {
    SCOPED_TRACE(golden.what);
    fixture::write_file(dir + "/golden.png",
                        fixture::encode(golden_image(golden.interlaced)));
    std::vector<std::string> args = golden.options;
    args.push_back("-f");
    args.push_back("golden.png");
    testenv::RunOptions options;
    options.cwd = dir;
    for (const std::string& program :
         {testenv::tonaq_bin(), testenv::tonaq_mt_bin()}) {
      SCOPED_TRACE(program);
      testenv::Result r = testenv::run(program, args, options);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      check(golden, fixture::read_file(dir + "/golden-kv8.png"), r.err);
    }
  }
}

TEST(Golden, PinnedDecisionsAndMessages) {
  convert_goldens([](const Golden& golden, const std::vector<uint8_t>& output,
                     const std::string& err) {
    std::string error;
    std::optional<fixture::Image> image = fixture::decode(output, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(describe(*image), golden.header);
    EXPECT_EQ(static_cast<int>(image->plte.size() / 3), golden.palette_entries);
    EXPECT_EQ(sha256_hex(as_string(image->plte)), golden.palette_sha256);
    EXPECT_EQ(static_cast<int>(image->trns.size()), golden.trns_entries);
    EXPECT_EQ(sha256_hex(as_string(image->trns)), golden.trns_sha256);
    EXPECT_EQ(sha256_hex(indices_of(*image)), golden.indices_sha256);
    EXPECT_EQ(err, golden.err);
  });
}

// The zlib in use, as the program itself reports it with -V ("...; using
// zlib VERSION.\n").
std::string zlib_in_use() {
  testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-V"});
  const std::string mark = "using zlib ";
  size_t begin = r.err.find(mark);
  if (begin == std::string::npos) return "";
  begin += mark.size();
  size_t end = r.err.find(".\n", begin);
  return end == std::string::npos ? "" : r.err.substr(begin, end - begin);
}

TEST(Golden, PinnedFileBytes) {
  const std::string zlib = zlib_in_use();
  if (zlib != kGoldenZlib)
    GTEST_SKIP() << "the pinned file digests were made with zlib "
                 << kGoldenZlib << ", and tonaq uses zlib \"" << zlib
                 << "\": its deflate stream may differ while every decision "
                    "is the same (PinnedDecisionsAndMessages checks those)";
  convert_goldens([](const Golden& golden, const std::vector<uint8_t>& output,
                     const std::string&) {
    EXPECT_EQ(sha256_hex(as_string(output)), golden.file_sha256);
  });
}

// The README shows sample/sample.png beside doc/sample-kv8.png as what the
// program makes of it; the picture must stay what the program writes: the
// same decisions always, the same bytes with the zlib that made it. After an
// intended change of output, refresh it with
//   build/tonaq -f -d doc sample/sample.png
TEST(Golden, ReadmePictureIsTheProgramsOutput) {
  const std::string root = testenv::source_dir();
  std::vector<uint8_t> shown = fixture::read_file(root + "/doc/sample-kv8.png");
  std::string dir = testenv::make_temp_dir();
  testenv::Result r = testenv::run(
      testenv::tonaq_bin(), {"-d", dir, root + "/sample/sample.png"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<uint8_t> written = fixture::read_file(dir + "/sample-kv8.png");
  std::optional<fixture::Image> shown_image = fixture::decode(shown);
  std::optional<fixture::Image> written_image = fixture::decode(written);
  ASSERT_TRUE(shown_image && written_image);
  const char* stale = "doc/sample-kv8.png is not what tonaq writes for sample/sample.png";
  EXPECT_EQ(describe(*written_image), describe(*shown_image)) << stale;
  EXPECT_TRUE(written_image->plte == shown_image->plte) << stale;
  EXPECT_TRUE(written_image->trns == shown_image->trns) << stale;
  EXPECT_TRUE(written_image->samples == shown_image->samples) << stale;
  if (zlib_in_use() == kGoldenZlib) {
    EXPECT_TRUE(written == shown) << stale;
  }
}

}  // namespace
