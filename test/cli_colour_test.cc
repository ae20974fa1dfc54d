// SPDX-License-Identifier: MIT
// What an input says about its colours reaches its output: the colour-space
// chunks come through as they stood, and pixels nobody could see stay
// invisible. Both programs, on generated files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Chunk = std::pair<std::string, Bytes>;

// Takes the left side by value, so it appends to a copy and leaves both operands as they were.
// Chains such as chunk(...) + chunk(...) run left to right, so the order written is the order in
// the file.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes each value as four bytes, highest first, the byte order of PNG and ICC integers. For
// example 45455 is 0xB18F and becomes 00 00 B1 8F.
Bytes u32s(std::initializer_list<uint32_t> values) {
  Bytes out;
  // The shift must be signed: it goes 24, 16, 8, 0 and then -8, which ends the loop. An unsigned
  // one would wrap round and never fall below zero.
  for (uint32_t v : values)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  return out;
}

// Converts `png` with both programs in filter mode (and `args`); both must
// succeed with the same bytes, which are returned.
Bytes convert(const Bytes& png, const std::vector<std::string>& args = {}) {
  // The checks below are EXPECTs because a function with a return value cannot use ASSERT. After a
  // failed run the caller still gets whatever tonaq wrote, and its own decoding then reports a
  // further failure.
  testenv::RunOptions options;
  options.stdin_data = testenv::as_string(png);
  testenv::Result single = testenv::run(testenv::tonaq_bin(), args, options);
  testenv::Result threaded = testenv::run(testenv::tonaq_mt_bin(), args, options);
  EXPECT_EQ(single.exit_code, 0) << single.err;
  EXPECT_EQ(threaded.exit_code, 0) << threaded.err;
  EXPECT_EQ(single.out, threaded.out) << "tonaq and tonaq-mt differ";
  return Bytes(single.out.begin(), single.out.end());
}

// The chunks of an output between IHDR and PLTE other than gAMA: what it
// says about its colour space beyond the gamma.
struct Colours {
  // Gamma times 100,000, as gAMA stores it; empty when the output has no such chunk.
  std::optional<uint32_t> gama;
  std::vector<Chunk> chunks;
  std::vector<std::string> order;  // every chunk type, in file order
};

// Decodes an output and sorts what it holds into the three fields. An output that does not decode
// fails the test and gives an empty Colours, which alone would look like an output that carries
// nothing.
Colours colours_of(const Bytes& output) {
  std::string why;
  std::optional<fixture::Image> image = fixture::decode(output, &why);
  EXPECT_TRUE(image.has_value()) << why;
  if (!image) return {};
  Colours c;
  c.gama = image->gama;
  c.order = image->chunk_order;
  // gAMA is left out because the tests compare it through the gama field, and tRNS because it
  // holds the palette's transparency and says nothing of the colour space. What remains keeps its
  // order, which the tests compare too.
  for (const Chunk& chunk : image->ancillary)
    if (chunk.first != "gAMA" && chunk.first != "tRNS") c.chunks.push_back(chunk);
  return c;
}

// Gives a whole chunk ready to be put into a file, unlike the Chunk pair, which holds only type
// and payload. Inputs are built from the first, expectations from the second.
Bytes chunk(const std::string& type, const Bytes& payload) {
  return fixture::chunk(type, payload);
}

// A chunk whose CRC does not match its bytes.
Bytes with_bad_crc(Bytes chunk_bytes) {
  // The CRC is the last part of a chunk, and XOR with a value other than zero always changes the
  // byte. Length, type and payload stay as they were, so a reader can still step over this chunk
  // to the next one.
  chunk_bytes.back() ^= 0x55;
  return chunk_bytes;
}

// ---- The chunks of the cases ----

const Bytes kSrgb = {0};
// x and y times 100,000 for white, red, green and blue. Red has x + y = 68000 + 32000, exactly 1,
// so this chunk also shows that the limit itself is accepted; the refused case in the table has
// 80000 + 30000.
const Bytes kChrmP3 = u32s({31270, 32900, 68000, 32000, 26500, 69000, 15000, 6000});
// White and blue equal those of kChrmP3; only red and green differ, which is enough to tell which
// of two cHRM chunks came through.
const Bytes kChrmSrgb = u32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000});
const Bytes kCicpP3 = {12, 13, 0, 1};  // P3 primaries, sRGB transfer, RGB, full
// Display P3 primaries and D65 in 16-bit units of 0.00002, then 1000 and
// 0.005 cd/m2.
const Bytes kMdcv = {0x84, 0xD0, 0x3E, 0x80, 0x33, 0xE6, 0x86, 0xC4, 0x1D, 0x4C, 0x0B, 0xB8,
                     0x3D, 0x13, 0x40, 0x42, 0x00, 0x98, 0x96, 0x80, 0x00, 0x00, 0x00, 0x32};
// In units of 0.0001 cd/m2: 1000 for the brightest content and 400 for the frame average.
const Bytes kClli = u32s({10000000, 4000000});
// 100,000 / 2.2, the same value that libpng reports for an sRGB chunk.
const Bytes kGamma = u32s({45455});

// A profile header libpng accepts and `length` bytes in all, the rest
// noise as the tag data of a real profile would be; `tag_table` (the tag
// count and its entries), when given, replaces what stands at byte 128.
Bytes profile_chunk(const std::string& name, uint32_t declared, uint32_t length,
                    const std::string& space = "RGB ", const Bytes& tag_table = {}) {
  // `declared` is the size the header claims and `length` the size really made, so a caller can
  // make the two disagree.
  Bytes profile = fixture::icc_profile(declared, length, space);
  // Seeding with the length makes the noise the same on every run. Profiles of equal length share
  // their noise, so kIccpRgb and kIccpGrey differ in name and header, while kIccpRgb2, being
  // longer, has noise of its own.
  std::mt19937 random(length);
  // Starts behind the 128 bytes of header and the four of the tag count, which stay as icc_profile
  // made them. Noise in the count would make the profile unacceptable.
  for (size_t i = 132; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(random());
  // Must come after the noise, which would otherwise overwrite the entries. An empty table copies
  // nothing. There is no bounds check: `length` has to be at least 128 plus the size of the table.
  std::copy(tag_table.begin(), tag_table.end(), profile.begin() + 128);
  // The two zero bytes are the end of the name and the compression method; the compressed profile
  // follows them.
  return testenv::as_bytes(name) + Bytes{0, 0} + fixture::zlib_compress(profile, 9);
}
const Bytes kIccpRgb = profile_chunk("P3", 3000, 3000);
const Bytes kIccpRgb2 = profile_chunk("Other", 4000, 4000);
const Bytes kIccpGrey = profile_chunk("Grey", 3000, 3000, "GRAY");
// The header declares more bytes than the profile has: libpng refuses it.
const Bytes kIccpShort = profile_chunk("Short", 4000, 3000);

// The kind of image a case starts from. Only kPalette has a PLTE of its own in the input, so only
// there can a chunk stand between PLTE and IDAT.
enum Base { kRgba, kGrey, kPalette };

Bytes base_png(Base base) {
  switch (base) {
    case kGrey:
      // x * 16 + y gives each grey level from 0 to 255 exactly once over the 16 by 16 pixels.
      return fixture::encode(fixture::make_image(
          {16, 16, 0}, [](uint32_t x, uint32_t y) { return fixture::Pixel{uint16_t(x * 16 + y)}; }));
    case kPalette: {
      // The samples are palette indices; (x + y) % 4 uses all four entries of the palette set
      // below.
      fixture::Image image = fixture::make_image(
          {8, 8, 3}, [](uint32_t x, uint32_t y) { return fixture::Pixel{uint16_t((x + y) % 4)}; });
      image.plte = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
      return fixture::encode(image);
    }
    default:
      return fixture::encode(fixture::test_picture({16, 16}));
  }
}

// One input and what its output must say. An empty Bytes adds no chunks, an empty `carried` means
// that no colour chunk may come through, and an empty `gama` that there may be no gAMA.
struct ColourCase {
  const char* what;
  Base base;
  Bytes before_plte;  // whole chunks after IHDR
  Bytes after_plte;   // between PLTE and IDAT (palette base only)
  Bytes after_idat;   // before IEND
  // The output has an order of its own, which need not be the input's: the case with all of them
  // puts cLLI first in the input and expects it last.
  std::vector<Chunk> carried;  // the output's colour chunks, in order
  std::optional<uint32_t> gama;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.what; }

// Puts the case's chunks into the base image, each group just ahead of a named chunk.
Bytes build(const ColourCase& c) {
  Bytes png = base_png(c.base);
  // A grey or RGBA base has no PLTE, so there the first group goes before IDAT. With such a base
  // `after_plte` would land in the same stretch of the file, which is why it is for the palette
  // base only.
  const char* first_after_header = c.base == kPalette ? "PLTE" : "IDAT";
  if (!c.before_plte.empty()) png = fixture::insert_chunks(png, first_after_header, c.before_plte);
  if (!c.after_plte.empty()) png = fixture::insert_chunks(png, "IDAT", c.after_plte);
  if (!c.after_idat.empty()) png = fixture::insert_chunks(png, "IEND", c.after_idat);
  return png;
}

class ColourChunks : public testing::TestWithParam<ColourCase> {};

TEST_P(ColourChunks, ComeThroughAsTheyStood) {
  const ColourCase& c = GetParam();
  const Bytes input = build(c);
  Colours out = colours_of(convert(input));
  // Compares types, payloads and order at once, so a chunk that is rewritten, moved, added or lost
  // fails here.
  EXPECT_EQ(out.chunks, c.carried);
  EXPECT_EQ(out.gama, c.gama);
  // Before PLTE, after IHDR and gAMA.
  std::vector<std::string> expected = {"IHDR"};
  if (c.gama) expected.push_back("gAMA");
  for (const Chunk& k : c.carried) expected.push_back(k.first);
  expected.push_back("PLTE");
  // Stops the test when the output has too few chunks; the range taken next would otherwise run
  // past the end of the list.
  ASSERT_GE(out.order.size(), expected.size());
  // Only the start of the file is compared, up to and including PLTE. What follows, such as tRNS
  // and IDAT, is left open.
  EXPECT_EQ(std::vector<std::string>(out.order.begin(), out.order.begin() + expected.size()),
            expected);
  // The pixels are never converted: the same indices and palette as the
  // file without any of these chunks gives.
  std::optional<fixture::Image> plain = fixture::decode(convert(base_png(c.base)));
  std::optional<fixture::Image> tagged = fixture::decode(convert(input));
  // Has to be an ASSERT, since both optionals are dereferenced below.
  ASSERT_TRUE(plain && tagged);
  EXPECT_EQ(tagged->samples, plain->samples);
  EXPECT_EQ(tagged->plte, plain->plte);
}

// The gamma column follows its own rule. A sound sRGB chunk before the pixel data gives 45455 even
// when a profile displaces the chunk itself, a lone gAMA keeps its value (50000 beside a profile),
// and a refused sRGB gives none. Two kinds of faulty chunk also differ: one with a bad CRC is
// passed over and the next of its type counts, while one with a sound CRC but an invalid value
// settles the matter, so a valid chunk after it is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, ColourChunks,
    testing::Values(
        ColourCase{"nothing: nothing added", kRgba, {}, {}, {}, {}, {}},
        ColourCase{"sRGB alone, with the gamma libpng reports for it", kRgba,
                   chunk("sRGB", kSrgb), {}, {}, {{"sRGB", kSrgb}}, 45455},
        ColourCase{"cHRM alone", kRgba, chunk("cHRM", kChrmP3), {}, {},
                   {{"cHRM", kChrmP3}}, {}},
        ColourCase{"cICP alone", kRgba, chunk("cICP", kCicpP3), {}, {},
                   {{"cICP", kCicpP3}}, {}},
        ColourCase{"mDCV alone", kRgba, chunk("mDCV", kMdcv), {}, {}, {{"mDCV", kMdcv}}, {}},
        ColourCase{"cLLI alone", kRgba, chunk("cLLI", kClli), {}, {}, {{"cLLI", kClli}}, {}},
        ColourCase{"iCCP alone", kRgba, chunk("iCCP", kIccpRgb), {}, {},
                   {{"iCCP", kIccpRgb}}, {}},
        ColourCase{"sRGB with gAMA and cHRM", kRgba,
                   chunk("gAMA", kGamma) + chunk("sRGB", {1}) + chunk("cHRM", kChrmSrgb), {}, {},
                   {{"sRGB", {1}}, {"cHRM", kChrmSrgb}}, 45455},
        ColourCase{"iCCP with gAMA", kRgba, chunk("gAMA", u32s({50000})) + chunk("iCCP", kIccpRgb),
                   {}, {}, {{"iCCP", kIccpRgb}}, 50000},
        ColourCase{"all of them on a palette image", kPalette,
                   chunk("cLLI", kClli) + chunk("iCCP", kIccpRgb) + chunk("mDCV", kMdcv) +
                       chunk("cHRM", kChrmP3) + chunk("cICP", kCicpP3),
                   {}, {},
                   {{"iCCP", kIccpRgb}, {"cHRM", kChrmP3}, {"cICP", kCicpP3},
                    {"mDCV", kMdcv}, {"cLLI", kClli}},
                   {}},
        ColourCase{"iCCP and sRGB: the profile, not sRGB", kRgba,
                   chunk("iCCP", kIccpRgb) + chunk("sRGB", kSrgb), {}, {}, {{"iCCP", kIccpRgb}},
                   45455},
        ColourCase{"sRGB and iCCP: the profile, not sRGB", kRgba,
                   chunk("sRGB", kSrgb) + chunk("iCCP", kIccpRgb), {}, {}, {{"iCCP", kIccpRgb}},
                   45455},
        ColourCase{"sRGB and a broken profile: sRGB", kRgba,
                   chunk("sRGB", kSrgb) + chunk("iCCP", kIccpShort), {}, {}, {{"sRGB", kSrgb}},
                   45455},
        ColourCase{"duplicates: the first of each", kRgba,
                   chunk("sRGB", {2}) + chunk("sRGB", {3}) + chunk("cHRM", kChrmP3) +
                       chunk("cHRM", kChrmSrgb) + chunk("cICP", kCicpP3) +
                       chunk("cICP", {1, 1, 0, 0}) + chunk("cLLI", kClli) +
                       chunk("cLLI", u32s({1, 2})),
                   {}, {},
                   {{"sRGB", {2}}, {"cHRM", kChrmP3}, {"cICP", kCicpP3}, {"cLLI", kClli}},
                   45455},
        ColourCase{"iCCP, sRGB, iCCP: the first profile, and sRGB's gamma", kRgba,
                   chunk("iCCP", kIccpRgb) + chunk("sRGB", kSrgb) + chunk("iCCP", kIccpRgb2),
                   {}, {}, {{"iCCP", kIccpRgb}}, 45455},
        ColourCase{"repeated iCCP: the first", kRgba,
                   chunk("iCCP", kIccpRgb) + chunk("iCCP", kIccpRgb2) + chunk("iCCP", kIccpRgb2),
                   {}, {}, {{"iCCP", kIccpRgb}}, {}},
        ColourCase{"after PLTE: nothing", kPalette, {},
                   chunk("sRGB", kSrgb) + chunk("cHRM", kChrmP3) + chunk("iCCP", kIccpRgb) +
                       chunk("cICP", kCicpP3) + chunk("mDCV", kMdcv) + chunk("cLLI", kClli),
                   {}, {}, {}},
        ColourCase{"after IDAT: nothing", kRgba, {}, {},
                   chunk("sRGB", kSrgb) + chunk("cHRM", kChrmP3) + chunk("iCCP", kIccpRgb) +
                       chunk("cICP", kCicpP3) + chunk("mDCV", kMdcv) + chunk("cLLI", kClli),
                   {}, {}},
        // Invalid values and lengths, one chunk a file: each is judged.
        ColourCase{"sRGB of intent 4: nothing", kRgba, chunk("sRGB", {4}), {}, {}, {}, {}},
        ColourCase{"sRGB of 2 bytes: nothing", kRgba, chunk("sRGB", {0, 0}), {}, {}, {}, {}},
        ColourCase{"cHRM with x + y above 1: nothing", kRgba,
                   chunk("cHRM", u32s({31270, 32900, 80000, 30000, 26500, 69000, 15000, 6000})),
                   {}, {}, {}, {}},
        ColourCase{"cHRM with x above 1: nothing", kRgba,
                   chunk("cHRM", u32s({31270, 32900, 64000, 33000, 30000, 60000, 100001, 1})),
                   {}, {}, {}, {}},
        ColourCase{"cHRM with y = 0: nothing", kRgba,
                   chunk("cHRM", u32s({31270, 0, 64000, 33000, 30000, 60000, 15000, 6000})),
                   {}, {}, {}, {}},
        ColourCase{"cHRM of 31 bytes: nothing", kRgba,
                   chunk("cHRM", Bytes(kChrmP3.begin(), kChrmP3.end() - 1)), {}, {}, {}, {}},
        ColourCase{"cICP with matrix 1: nothing", kRgba, chunk("cICP", {12, 13, 1, 1}), {}, {},
                   {}, {}},
        ColourCase{"cICP with range flag 2: nothing", kRgba, chunk("cICP", {12, 13, 0, 2}), {},
                   {}, {}, {}},
        ColourCase{"cICP of 3 bytes: nothing", kRgba, chunk("cICP", {12, 13, 0}), {}, {}, {}, {}},
        ColourCase{"mDCV of 23 bytes: nothing", kRgba, chunk("mDCV", Bytes(23, 1)), {}, {}, {},
                   {}},
        ColourCase{"cLLI of 9 bytes: nothing", kRgba, chunk("cLLI", Bytes(9, 1)), {}, {}, {}, {}},
        ColourCase{"a bad CRC: the next sound one", kRgba,
                   with_bad_crc(chunk("sRGB", {3})) + chunk("sRGB", {1}) +
                       with_bad_crc(chunk("cICP", {1, 1, 0, 1})) + chunk("cICP", kCicpP3),
                   {}, {}, {{"sRGB", {1}}, {"cICP", kCicpP3}}, 45455},
        // libpng passes a profile with a bad CRC by and takes the next.
        ColourCase{"a profile with a bad CRC: the next sound one", kRgba,
                   with_bad_crc(chunk("iCCP", kIccpRgb)) + chunk("iCCP", kIccpRgb2), {}, {},
                   {{"iCCP", kIccpRgb2}}, {}},
        ColourCase{"an invalid first one decides: nothing", kRgba,
                   chunk("sRGB", {4}) + chunk("sRGB", {1}) + chunk("cICP", {12, 13, 1, 1}) +
                       chunk("cICP", kCicpP3) + chunk("cLLI", Bytes(7, 1)) + chunk("cLLI", kClli),
                   {}, {}, {}, {}},
        ColourCase{"a profile libpng refuses: nothing", kRgba, chunk("iCCP", kIccpShort), {}, {},
                   {}, {}},
        ColourCase{"a refused profile is not followed by the next", kRgba,
                   chunk("iCCP", kIccpShort) + chunk("iCCP", kIccpRgb), {}, {}, {}, {}},
        ColourCase{"an RGB profile on a grey image: refused", kGrey, chunk("iCCP", kIccpRgb), {},
                   {}, {}, {}},
        ColourCase{"a grey profile: not for a palette image", kGrey, chunk("iCCP", kIccpGrey), {},
                   {}, {}, {}},
        ColourCase{"cHRM on a grey image", kGrey, chunk("cHRM", kChrmSrgb), {}, {},
                   {{"cHRM", kChrmSrgb}}, {}}));

// ---- A profile after sRGB ----
//
// libpng reads no profile after an sRGB chunk (it takes one of the two), so
// such a profile is judged apart; it must fare as it does when it stands
// alone: carried (and sRGB not) exactly when libpng accepts it by itself.

struct ProfileCase {
  const char* what;
  Base base;
  // Only the payload, not a whole chunk as in ColourCase, because the test needs it both to build
  // the input and as the expected content.
  Bytes iccp;    // the chunk's payload
  bool carried;  // libpng accepts it, and it is an RGB profile
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.what; }

class ProfileAfterSrgb : public testing::TestWithParam<ProfileCase> {};

// Converts the profile alone first, which checks the table's `carried` against what really
// happens, and then behind an sRGB chunk. A wrong flag in the table therefore fails in the first
// half.
TEST_P(ProfileAfterSrgb, FaresAsItDoesAlone) {
  const ProfileCase& c = GetParam();
  const Chunk profile = {"iCCP", c.iccp};
  Bytes alone =
      fixture::insert_chunks(base_png(c.base), "IDAT", chunk("iCCP", c.iccp));
  // A named empty vector gives both arms of the conditional below the same type.
  const std::vector<Chunk> none;
  EXPECT_EQ(colours_of(convert(alone)).chunks,
            c.carried ? std::vector<Chunk>{profile} : none);
  Bytes after_srgb = fixture::insert_chunks(
      base_png(c.base), "IDAT", chunk("sRGB", kSrgb) + chunk("iCCP", c.iccp));
  // What must come through when the profile is refused: the sRGB chunk stands, as if no profile
  // had followed it.
  const std::vector<Chunk> srgb = {{"sRGB", kSrgb}};
  EXPECT_EQ(colours_of(convert(after_srgb)).chunks,
            c.carried ? std::vector<Chunk>{profile} : srgb);
}

// The names of 79 and 80 bytes lie on either side of the longest that PNG allows. A count of
// 100,000 tags at 12 bytes each cannot fit into 3000 bytes. The tag entry gives offset 2990 and
// size 100, so it would end at 3090, past the 3000 bytes of the profile. The grey profile on a
// grey image is the one that suits its input and is still not carried, because the output is a
// palette image.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileAfterSrgb,
    testing::Values(
        ProfileCase{"a sound RGB profile", kRgba, kIccpRgb, true},
        ProfileCase{"a name of 79 bytes, the longest", kRgba,
                    profile_chunk(std::string(79, 'n'), 3000, 3000), true},
        ProfileCase{"a name of 80 bytes", kRgba,
                    profile_chunk(std::string(80, 'n'), 3000, 3000), false},
        ProfileCase{"a tag count of 100,000", kRgba,
                    profile_chunk("Tags", 3000, 3000, "RGB ", u32s({100000})),
                    false},
        ProfileCase{"a tag that ends past the profile", kRgba,
                    profile_chunk("Tag", 3000, 3000, "RGB ",
                                  u32s({1, 0x64657363, 2990, 100})),
                    false},
        ProfileCase{"a declared length beyond its data", kRgba, kIccpShort,
                    false},
        ProfileCase{"a grey profile on an RGB image", kRgba, kIccpGrey, false},
        ProfileCase{"a grey profile on a grey image: not for a palette", kGrey,
                    kIccpGrey, false},
        ProfileCase{"an RGB profile on a grey image", kGrey, kIccpRgb, false}));

// ---- Invisible pixels ----

// The output's alpha for every pixel, through its palette and tRNS.
std::vector<uint8_t> output_alpha(const Bytes& output) {
  // Goes through decoded RGBA pixels instead of the indices, so the result lines up pixel by pixel
  // with the input's alpha.
  std::optional<fixture::Image> image = fixture::decode(output);
  EXPECT_TRUE(image.has_value());
  if (!image) return {};
  std::vector<uint8_t> rgba = fixture::to_rgba8(*image);
  std::vector<uint8_t> alpha;
  // Every fourth byte from the fourth on is an alpha value, in RGBA order.
  for (size_t i = 3; i < rgba.size(); i += 4) alpha.push_back(rgba[i]);
  return alpha;
}

// Looks for a fully transparent palette entry. Entries beyond the end of tRNS are opaque by the
// PNG rules, so looking through tRNS is enough. An output that does not decode counts as having
// none.
bool has_clear_entry(const Bytes& output) {
  std::optional<fixture::Image> image = fixture::decode(output);
  if (!image) return false;
  for (uint8_t a : image->trns)
    if (a == 0) return true;
  return false;
}

// A sprite as editors leave them: an opaque and translucent disc on a
// transparent ground whose colour channels are noise.
fixture::Image sprite(uint32_t side, uint32_t seed) {
  // A fixed seed gives the same sprite on every run, so a failure can be repeated from the seed in
  // the trace.
  std::mt19937 random(seed);
  return fixture::make_image({side, side, 6}, [&](uint32_t x, uint32_t y) {
    // The casts come before the subtraction: left of the centre an unsigned difference would wrap
    // to a huge number.
    int dx = static_cast<int>(x) - static_cast<int>(side / 2);
    int dy = static_cast<int>(y) - static_cast<int>(side / 2);
    // Squared distances avoid a square root. With side 64, `edge` is 4096 / 9 = 455, a radius of
    // about 21 pixels.
    int r2 = dx * dx + dy * dy, edge = static_cast<int>(side * side / 9);
    uint16_t noise[3] = {uint16_t(random() % 256), uint16_t(random() % 256),
                         uint16_t(random() % 256)};
    // Outside the disc alpha is 0 but the colour is noise, so these pixels have a great many
    // different colours that nobody can see.
    if (r2 > edge) return fixture::Pixel{noise[0], noise[1], noise[2], 0};
    // The outer ring, with r2 from 342 to 455 at side 64, gets an alpha from 40 to 239; the inside
    // is opaque.
    uint16_t alpha = r2 > edge * 3 / 4 ? uint16_t(40 + random() % 200) : 255;
    // At side 64 the disc reaches x = 53, so x * 4 is at most 212. A side of 80 would already
    // reach 66 * 4 = 264, more than an 8-bit sample holds.
    return fixture::Pixel{uint16_t(x * 4), uint16_t(y * 4), uint16_t((x + y) * 2), alpha};
  });
}

// Checks that each pixel with alpha 0 in the input also has alpha 0 in the output; colours are not
// compared. It returns void because it uses ASSERT, and a failed one leaves only this helper, so
// the caller's loop goes on.
void expect_invisible_stays_invisible(const std::vector<uint8_t>& input_rgba,
                                      const Bytes& output) {
  ASSERT_TRUE(has_clear_entry(output)) << "the case needs a clear entry";
  std::vector<uint8_t> alpha = output_alpha(output);
  // Makes sure that both images have the same number of pixels before the loop indexes one by the
  // other.
  ASSERT_EQ(alpha.size() * 4, input_rgba.size());
  size_t shown = 0, invisible = 0;
  for (size_t p = 0; p < alpha.size(); ++p) {
    if (input_rgba[4 * p + 3] != 0) continue;
    ++invisible;
    if (alpha[p] != 0) ++shown;
  }
  // Without an invisible pixel in the input the check below would pass without having tested
  // anything.
  EXPECT_GT(invisible, 0u);
  EXPECT_EQ(shown, 0u) << "of " << invisible << " invisible pixels";
}

// At side 64 some 2,600 of the 4,096 pixels are invisible and noisy, far more colours than the
// largest setting of 256. They have to share entries, and the test sees to it that none is given a
// visible one.
TEST(InvisiblePixels, SpritesWithNoiseUnderAlphaZero) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    fixture::Image image = sprite(64, seed);
    const Bytes png = fixture::encode(image);
    for (const char* colours : {"256", "128", "64"}) {
      SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ", -n " + colours);
      expect_invisible_stays_invisible(fixture::to_rgba8(image), convert(png, {"-n", colours}));
    }
  }
}

TEST(InvisiblePixels, PillowDiceAtSeveralPaletteSizes) {
  REQUIRE_SHARED(dice, "corpus/alpha/pillow-transparent-dice.png");
  const Bytes png = fixture::read_file(dice);
  std::optional<fixture::Image> image = fixture::decode(png);
  // The loop dereferences the image, so a file that does not decode has to end the test here.
  ASSERT_TRUE(image.has_value());
  for (const char* colours : {"256", "64", "16"}) {
    SCOPED_TRACE(std::string("-n ") + colours);
    expect_invisible_stays_invisible(fixture::to_rgba8(*image), convert(png, {"-n", colours}));
  }
}

// The image's own colours are kept exactly: an invisible pixel keeps its
// own (invisible) entry, whatever its colour channels.
TEST(InvisiblePixels, ExactColoursKeepTheirEntries) {
  // Four RGBA pixels in one row. The first two share a colour and differ in alpha, 0 against 30;
  // the first and third are both invisible but differ in colour.
  fixture::Image image = fixture::image_of(
      6, 8, 4, 1, {200, 10, 10, 0, 200, 10, 10, 30, 0, 0, 0, 0, 9, 9, 9, 255});
  Bytes output = convert(fixture::encode(image));
  std::optional<fixture::Image> out = fixture::decode(output);
  ASSERT_TRUE(out.has_value());
  // Compares all four channels, so merging the two invisible pixels into one clear entry would
  // fail, although nobody could see the difference.
  EXPECT_EQ(fixture::to_rgba8(*out), fixture::to_rgba8(image));
}

}  // namespace
