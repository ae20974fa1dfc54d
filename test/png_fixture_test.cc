// SPDX-License-Identifier: MIT
// The tests' own PNG codec: round trips, hand-computed stored bytes, the
// malformed files it must refuse, the RGBA it expects from the program's
// reader, and what it makes of PngSuite.
#include "png_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fixture::Image;
using fixture::image_of;
using fixture::with_trns;

// Inflates a whole zlib stream in one call. `size` goes in as the buffer's capacity and comes back
// as the number of bytes written, so a stream that expands past 1 MiB fails the expectation
// instead of being cut short unnoticed. EXPECT is used because ASSERT needs a function that
// returns void.
Bytes inflate_bytes(const Bytes& data) {
  Bytes out(1 << 20);
  uLongf size = out.size();
  EXPECT_EQ(uncompress(out.data(), &size, data.data(), data.size()), Z_OK);
  out.resize(size);
  return out;
}

using fixture::find_chunk;
using fixture::ihdr_data;
using fixture::png_of;

// A one-IDAT file of a non-palette image from its stored (filtered) rows.
Bytes png_from_rows(const Bytes& header, const Bytes& stored_rows) {
  // The rows are compressed exactly as given and never checked against the header. That lets a
  // case pair a sound container, with right CRCs and a right Adler-32, with too few rows or a
  // filter type that does not exist.
  return png_of({fixture::chunk("IHDR", header),
                 fixture::chunk("IDAT", fixture::zlib_compress(stored_rows)),
                 fixture::chunk("IEND", {})});
}

// Works on its own copy of the file and takes out the first chunk of `type`. The chunk must exist:
// value() throws std::bad_optional_access otherwise.
Bytes without_chunk(Bytes png, const std::string& type) {
  const fixture::ChunkPos c = find_chunk(png, type).value();
  // A chunk takes 12 bytes besides its payload: 4 of length, 4 of type and 4 of CRC. An IEND,
  // whose payload is empty, is therefore exactly 12 bytes.
  png.erase(png.begin() + c.offset, png.begin() + c.offset + 12 + c.length);
  return png;
}

Bytes with_chunk_before(Bytes png, const std::string& type,
                        const Bytes& chunk) {
  // The offset found is that of the length field, so the new bytes land between two whole chunks
  // and the CRCs on either side stay right. `chunk` is inserted as it is, which lets callers pass
  // one they have damaged.
  png.insert(png.begin() + find_chunk(png, type).value().offset, chunk.begin(),
             chunk.end());
  return png;
}

// Grey (0) and palette (3) both fall through to 1, since a palette pixel is stored as a single
// index.
int channels_of(int colour_type) {
  return colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
}

// A deterministic image whose samples cover the whole range of the depth.
Image test_image(int colour_type, int depth, uint32_t width, uint32_t height,
                 bool interlaced) {
  // Starts with no samples; the loop below appends them in row order, also for an interlaced
  // image, because samples are kept row by row whatever the storage order.
  Image image = image_of(colour_type, depth, width, height, {}, interlaced);
  // The number of values a sample can take: depth 4 gives 16, depth 16 gives 65536. The remainder
  // taken below then lies in 0 to levels - 1, which fits uint16_t at every legal depth.
  const uint32_t levels =
      colour_type == 3 ? std::min(1u << depth, 256u) : 1u << depth;
  // The seed depends on the arguments alone, so two calls with the same ones give the same
  // samples. kSmallSamples and small_png() rely on that to describe one image in two places.
  uint32_t state = width * 31 + height * 7 + depth;
  // Widening `width` first makes the whole product size_t arithmetic rather than 32-bit.
  const size_t count = size_t{width} * height * channels_of(colour_type);
  for (size_t i = 0; i < count; ++i) {
    // A linear congruential step; unsigned overflow wraps modulo 2^32, which is what the generator
    // needs. The shift below drops the low bits, whose periods are very short in such a generator:
    // the lowest one merely alternates.
    state = state * 1103515245 + 12345;
    image.samples.push_back(static_cast<uint16_t>((state >> 8) % levels));
  }
  // Puts both ends of the range in the image whatever the generator produced. With a single
  // sample, as in a 1 x 1 grey image, both writes hit index 0 and the maximum stays. The image
  // must have at least one sample, or these writes fall outside the vector.
  image.samples[0] = 0;
  image.samples[count - 1] = static_cast<uint16_t>(levels - 1);
  return image;
}

// Pairs of colour type and bit depth. The 15 pairs, times three sizes, times plain and interlaced,
// make 90 round trips in the test below.
const std::vector<std::pair<int, int>> kLegalTypesAndDepths = {
    {0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
    {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

// ---- Round trips -----------------------------------------------------------

TEST(PngFixture, RoundTripsEveryTypeDepthSizeAndInterlacing) {
  // None of these sizes is a multiple of 8. A 33-pixel row at 1 bit needs 5 bytes, 7 bits of which
  // are padding, and when interlaced the 1 x 1 image fills only the first Adam7 pass, so empty
  // passes are covered as well.
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {
      {1, 1}, {3, 7}, {33, 5}};
  int combination = 0;
  for (auto [colour_type, depth] : kLegalTypesAndDepths) {
    for (auto [width, height] : sizes) {
      for (bool interlaced : {false, true}) {
        SCOPED_TRACE("colour type " + std::to_string(colour_type) + ", depth " +
                     std::to_string(depth) + ", " + std::to_string(width) +
                     "x" + std::to_string(height) +
                     (interlaced ? ", interlaced" : ""));
        Image in = test_image(colour_type, depth, width, height, interlaced);
        std::vector<std::string> expected_chunks = {"IHDR"};
        // The counter steps with the innermost loop, which has two values, so even counts fall on
        // the interlaced images: those carry gAMA and the plain ones do not. The expected list is
        // built alongside, in the order the chunks should be stored.
        if (++combination % 2 == 0) {
          in.gama = 45455;
          expected_chunks.push_back("gAMA");
        }
        if (colour_type == 3) {
          // A full palette for the depth, so that each sample has an entry: depth 2 gives 4
          // entries, or 12 bytes. The cast wraps the values at 256, so i = 37 gives 259 - 256 = 3.
          for (uint32_t i = 0; i < 3 * std::min(1u << depth, 256u); ++i)
            in.plte.push_back(static_cast<uint8_t>(i * 7));
          expected_chunks.push_back("PLTE");
        }
        // Types 4 and 6 are left out because they have an alpha channel of their own, and PNG
        // forbids tRNS there.
        if (colour_type == 0 || colour_type == 2 || colour_type == 3) {
          in.has_trns = true;
          // For RGB these are three big-endian 16-bit key samples: 1, 2 and 3. The two bytes of
          // the other case mean a key of 1 for grey but the alphas 0 and 1 for the first two
          // entries of a palette, which even the 1-bit palette has.
          in.trns = colour_type == 2 ? Bytes{0, 1, 0, 2, 0, 3} : Bytes{0, 1};
          expected_chunks.push_back("tRNS");
        }
        // Exactly one IDAT is expected, so the sizes above have to stay small enough for the
        // encoder not to split the data.
        expected_chunks.push_back("IDAT");
        expected_chunks.push_back("IEND");

        std::string error;
        std::optional<Image> out = fixture::decode(fixture::encode(in), &error);
        // Must be an ASSERT: the checks below dereference `out`, which would be undefined on an
        // empty optional.
        ASSERT_TRUE(out) << error;
        EXPECT_EQ(out->width, width);
        EXPECT_EQ(out->height, height);
        EXPECT_EQ(out->colour_type, colour_type);
        EXPECT_EQ(out->bit_depth, depth);
        EXPECT_EQ(out->interlaced, interlaced);
        EXPECT_EQ(out->samples, in.samples);
        EXPECT_EQ(out->plte, in.plte);
        EXPECT_EQ(out->has_trns, in.has_trns);
        EXPECT_EQ(out->trns, in.trns);
        EXPECT_EQ(out->gama, in.gama);
        EXPECT_EQ(out->chunk_order, expected_chunks);
      }
    }
  }
}

TEST(PngFixture, LargeImageSpansSeveralIdatChunks) {
  // 100 x 100 pixels of four 16-bit samples are 80,000 bytes, and pseudo-random values barely
  // compress. A smaller or smoother image could fit in one IDAT and fail the count below.
  Image in = test_image(6, 16, 100, 100, true);
  std::string error;
  std::optional<Image> out = fixture::decode(fixture::encode(in), &error);
  ASSERT_TRUE(out) << error;
  EXPECT_EQ(out->samples, in.samples);
  EXPECT_GT(
      std::count(out->chunk_order.begin(), out->chunk_order.end(), "IDAT"), 1);
}

// Row by row, every row in order with the header already known, and the
// same samples as the whole decode; interlaced images are refused.
TEST(PngFixture, DecodeRowsHandsOverEachRowInOrder) {
  // Covers samples smaller than a byte, samples of two bytes and pixels of several channels. Only
  // the first element names std::pair; the type deduced from it serves the bare braces that
  // follow.
  for (const auto& [colour_type, depth] : {std::pair{3, 2}, {0, 16}, {6, 8}}) {
    SCOPED_TRACE(std::to_string(colour_type) + "/" + std::to_string(depth));
    Image in = test_image(colour_type, depth, 300, 120, false);
    // Four entries, one for each 2-bit index. The colours do not matter, only that the sink sees
    // the same PLTE in the header before the first row.
    if (colour_type == 3) in.plte.assign(3 * 4, 7);
    std::vector<uint16_t> samples;
    uint32_t next_row = 0;
    // Checks each call and collects its samples. Comparing `y` with a running count catches a row
    // that is skipped, repeated or out of order, and the header checks show that the chunks before
    // the image data were read before the first row arrived.
    auto take_row = [&](const Image& header, uint32_t y,
                        const std::vector<uint16_t>& row) {
      EXPECT_EQ(y, next_row++);
      EXPECT_EQ(header.width, in.width);
      EXPECT_EQ(header.plte, in.plte);
      samples.insert(samples.end(), row.begin(), row.end());
    };
    std::string error;
    std::optional<Image> out =
        fixture::decode_rows(fixture::encode(in), take_row, &error);
    ASSERT_TRUE(out) << error;
    // The sink can only check rows it is given; this catches a decode that stops early, or one
    // that never calls it.
    EXPECT_EQ(next_row, in.height);
    EXPECT_TRUE(out->samples.empty());
    EXPECT_EQ(samples, in.samples);
  }
  // Adam7 spreads the image over up to seven passes, so rows are not complete one after another
  // and cannot be handed over top to bottom. The sink does nothing because only the refusal and
  // its text matter.
  Image laced = test_image(0, 8, 9, 9, true);
  std::string error;
  EXPECT_FALSE(fixture::decode_rows(fixture::encode(laced),
                                    [](const Image&, uint32_t,
                                       const std::vector<uint16_t>&) {},
                                    &error));
  EXPECT_EQ(error, "interlaced: decode() it whole");
}

TEST(PngFixture, EncoderRefusesWhatItCannotStore) {
  // Four bits per sample is legal for grey and palette but not for RGB.
  Image bad_depth = test_image(2, 8, 2, 2, false);
  bad_depth.bit_depth = 4;
  EXPECT_THROW(fixture::encode(bad_depth), std::invalid_argument);
  Image bad_type = test_image(0, 8, 2, 2, false);
  bad_type.colour_type = 5;
  EXPECT_THROW(fixture::encode(bad_type), std::invalid_argument);
  // A 2 x 2 grey image needs four samples; one is removed, leaving three.
  Image short_samples = test_image(0, 8, 2, 2, false);
  short_samples.samples.pop_back();
  EXPECT_THROW(fixture::encode(short_samples), std::invalid_argument);
  // 16 is the smallest value that does not fit in 4 bits, so this probes the exact limit.
  Image big_sample = test_image(0, 4, 2, 2, false);
  big_sample.samples[1] = 16;
  EXPECT_THROW(fixture::encode(big_sample), std::invalid_argument);
}

// ---- Stored bytes, worked out by hand -------------------------------------

struct StoredCase {
  // Goes into SCOPED_TRACE, so that a failure inside the shared loop says which case of the table
  // it belongs to.
  const char* name;
  Image image;   // colour type, depth, size, interlacing, samples
  Bytes stored;  // the rows as stored before compression, filter bytes first
};

// Filter type 0 rows: low depths packed from the high bit, padded with zero
// bits; 16-bit samples big-endian; Adam7 passes in order, each row of each
// pass with its own filter byte.
const std::vector<StoredCase> kStoredCases = {
    {"1-bit grey",
     image_of(0, 1, 10, 1, {1, 0, 1, 1, 0, 0, 0, 0, 1, 1}),
     {0, 0xB0, 0xC0}},
    {"2-bit grey", image_of(0, 2, 3, 1, {3, 0, 2}), {0, 0xC8}},
    {"4-bit palette",
     image_of(3, 4, 3, 2, {0xA, 0x5, 0xF, 1, 2, 3}),
     {0, 0xA5, 0xF0, 0, 0x12, 0x30}},
    {"16-bit RGB",
     image_of(2, 16, 1, 1, {0x1234, 0x5678, 0x9ABC}),
     {0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
    {"Adam7 3x3 grey",
     image_of(0, 8, 3, 3, {0, 1, 2, 10, 11, 12, 20, 21, 22}, true),
     // pass 1: (0,0); pass 4: (2,0); pass 5: row 2 at x 0, 2; pass 6: x 1
     // of rows 0 and 2; pass 7: row 1 whole. Passes 2 and 3 are empty.
     {0, 0, 0, 2, 0, 20, 22, 0, 1, 0, 21, 0, 10, 11, 12}},
};

TEST(PngFixture, EncoderStoresRowsAsWorkedOutByHand) {
  for (const StoredCase& c : kStoredCases) {
    SCOPED_TRACE(c.name);
    Image image = c.image;
    // The decoder refuses a palette image without PLTE, and the table leaves it out. Sixteen
    // entries cover every 4-bit index; their colours play no part in the stored rows.
    if (image.colour_type == 3) image.plte.assign(3 * 16, 0);
    std::optional<Image> decoded = fixture::decode(fixture::encode(image));
    ASSERT_TRUE(decoded);
    // Inflates the raw IDAT payload with zlib's own uncompress(), so the encoder is checked
    // against the table and not just against its own decoder. For the 1-bit case, samples 1011
    // 0000 11 pack into 0xB0 and, padded with six zero bits, 0xC0, after the filter byte 0.
    EXPECT_EQ(inflate_bytes(decoded->idat), c.stored);
  }
}

// Rows stored with filters 1 to 4; each expected value worked out by hand.
const std::vector<StoredCase> kFilterCases = {
    {"sub reaches back one whole RGB pixel",
     image_of(2, 8, 2, 1, {10, 20, 30, 11, 22, 33}),
     {1, 10, 20, 30, 1, 2, 3}},
    {"sub on 16-bit grey reaches back two bytes",
     image_of(0, 16, 2, 1, {0x0102, 0x0406}),
     {1, 0x01, 0x02, 0x03, 0x04}},
    {"sub on 1-bit grey reaches back one byte",
     image_of(0, 1, 16, 1, {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0}),
     {1, 0x0F, 0x01}},
    {"up adds the row above",
     image_of(0, 8, 2, 2, {5, 6, 6, 7}),
     {0, 5, 6, 2, 1, 1}},
    {"average truncates and sees zeros above the first row",
     image_of(0, 8, 3, 1, {10, 9, 8}),
     {3, 10, 4, 4}},
    {"average sums in more than 8 bits",
     image_of(0, 8, 2, 2, {200, 250, 100, 175}),
     {0, 200, 250, 3, 0, 0}},
    // x0 takes up (10), x1 left (15, up equals up-left), x2 up-left (10).
    {"paeth picks up, left and up-left",
     image_of(0, 8, 3, 2, {10, 10, 0, 15, 20, 17}),
     {0, 10, 10, 0, 4, 5, 5, 7}},
    // x1: left 20, up 5, up-left 10: left and up-left tie, left wins.
    {"paeth prefers left on a tie with up-left",
     image_of(0, 8, 2, 2, {10, 5, 20, 21}),
     {0, 10, 5, 4, 10, 1}},
    // x1: left 25, up 10, up-left 20: up and up-left tie, up wins.
    {"paeth prefers up on a tie with up-left",
     image_of(0, 8, 2, 2, {20, 10, 25, 11}),
     {0, 20, 10, 4, 5, 1}},
    // 2x2 Adam7: pass 1 (0,0), pass 6 (1,0), pass 7 row 1. The first row of
    // each pass has zeros above it, not the last row of the pass before.
    {"up starts afresh in every Adam7 pass",
     image_of(0, 8, 2, 2, {100, 5, 7, 8}, true),
     {0, 100, 2, 5, 2, 7, 8}},
};

TEST(PngFixture, DecoderUndoesEachFilterType) {
  for (const StoredCase& c : kFilterCases) {
    SCOPED_TRACE(c.name);
    const Image& in = c.image;
    std::string error;
    // The files are assembled from the stored rows because encode() writes filter type 0 only and
    // could not produce them. The `interlaced` flag converts to interlace method 0 or 1.
    std::optional<Image> out =
        fixture::decode(png_from_rows(ihdr_data(in.width, in.height, in.bit_depth,
                                           in.colour_type, in.interlaced),
                                      c.stored),
                        &error);
    ASSERT_TRUE(out) << error;
    // In the first average case the stored 10, 4, 4 become 10 + 0, 4 + 10 / 2 = 9 and 4 + 9 / 2 =
    // 8, each half rounded down. In the second, the last pixel is (100 + 250) / 2 = 175; a sum
    // kept in 8 bits would wrap to 94 and give 47.
    EXPECT_EQ(out->samples, in.samples);
  }
}

// ---- Malformed files -------------------------------------------------------

Bytes small_png() {
  // The same arguments as for kSmallSamples; the two must change together, or the tolerated cases
  // compare against the wrong image. The file holds IHDR, gAMA, IDAT and IEND, in that order, and
  // the cases below depend on IDAT standing right before IEND.
  Image image = test_image(0, 8, 4, 3, false);
  image.gama = 45455;
  return fixture::encode(image);
}

const Bytes kGreyRows = {0, 1, 2, 3, 4};  // one 4x1 8-bit grey row

// Flips one bit in a copy. A CRC detects any single-bit change, so a flip in the payload or in the
// stored CRC always makes the two disagree. `at` must lie inside the file.
Bytes flip_byte(Bytes png, size_t at) {
  png[at] ^= 0x01;
  return png;
}

struct MalformedCase {
  const char* name;
  // Called while the test runs, so the table holds only recipes and the files are not built during
  // static initialisation.
  std::function<Bytes()> make;
  // Ties each refusal to the defect meant. Without it, a case whose file broke in some other way
  // would still pass.
  const char* reason;  // part of the error text
};

// The IHDR case flips byte 8 + 8 + 13 = 29: past the signature, the chunk's length and type, and
// its 13 payload bytes comes the first byte of its CRC.
const std::vector<MalformedCase> kMalformedCases = {
    {"empty input", [] { return Bytes{}; }, "signature"},
    {"damaged signature", [] { return flip_byte(small_png(), 1); },
     "signature"},
    {"bad IHDR CRC", [] { return flip_byte(small_png(), 8 + 8 + 13); },
     "bad CRC in IHDR"},
    {"bad IDAT CRC",
     [] {
       // The byte just before IEND's length field is the last byte of IDAT's CRC, so the
       // compressed data itself stays intact.
       Bytes p = small_png();
       return flip_byte(p, find_chunk(p, "IEND").value().offset - 1);
     },
     "bad CRC in IDAT"},
    {"bad IEND CRC",
     [] {
       Bytes p = small_png();
       return flip_byte(p, p.size() - 1);
     },
     "bad CRC in IEND"},
    {"file ends inside IDAT",
     [] {
       Bytes p = small_png();
       // Keeps the 8 bytes of length and type and 2 bytes of payload, so the header reads well but
       // the length it declares reaches past the end of the file.
       p.resize(find_chunk(p, "IDAT").value().offset + 10);
       return p;
     },
     "IDAT runs past the end"},
    {"file ends inside a chunk header",
     [] {
       Bytes p = small_png();
       // Keeps the length field and one letter of the type: 5 bytes where a chunk header needs 8.
       p.resize(find_chunk(p, "IDAT").value().offset + 5);
       return p;
     },
     "truncated chunk header"},
    {"missing IEND",
     [] {
       Bytes p = small_png();
       // Removes the 12 bytes of the empty IEND, leaving a file that stops cleanly at a chunk
       // boundary.
       p.erase(p.end() - 12, p.end());
       return p;
     },
     "missing IEND"},
    {"missing IHDR", [] { return without_chunk(small_png(), "IHDR"); },
     "missing IHDR"},
    {"missing IDAT", [] { return without_chunk(small_png(), "IDAT"); },
     "missing IDAT"},
    {"palette image without PLTE",
     [] { return fixture::encode(test_image(3, 8, 2, 2, false)); },
     "missing PLTE"},
    {"bad filter type",
     [] {
       // Filter types run from 0 to 4, so 5 is the first invalid one. The row has its full length,
       // which leaves the filter as the only defect.
       return png_from_rows(ihdr_data(4, 1, 8, 0), {5, 1, 2, 3, 4});
     },
     "bad filter type 5"},
    {"image data one byte short",
     [] {
       // A 4 x 1 grey row needs five bytes, the filter byte and four samples; this stream is valid
       // zlib but holds only four.
       return png_from_rows(ihdr_data(4, 1, 8, 0), {0, 1, 2, 3});
     },
     "too short"},
    {"zlib stream cut before its end",
     [] {
       Bytes z = fixture::zlib_compress(kGreyRows);
       // All five image bytes can still be inflated, so the refusal has to come from the stream
       // never reaching its end, not from missing pixels.
       z.resize(z.size() - 4);  // drop the Adler-32
       return png_of({fixture::chunk("IHDR", ihdr_data(4, 1, 8, 0)),
                      fixture::chunk("IDAT", z), fixture::chunk("IEND", {})});
     },
     "truncated stream"},
    {"bad Adler-32",
     [] {
       Bytes z = fixture::zlib_compress(kGreyRows);
       // Done before chunk() computes the CRC, so the chunk is consistent and the fault shows only
       // when zlib compares its checksum.
       z.back() ^= 1;
       return png_of({fixture::chunk("IHDR", ihdr_data(4, 1, 8, 0)),
                      fixture::chunk("IDAT", z), fixture::chunk("IEND", {})});
     },
     "zlib:"},
    {"not a zlib stream",
     [] {
       // The chunk CRC is right, but the low four bits of a zlib stream's first byte must be 8,
       // for deflate, and here they are 1.
       return png_of({fixture::chunk("IHDR", ihdr_data(4, 1, 8, 0)),
                      fixture::chunk("IDAT", {1, 2, 3, 4, 5, 6}),
                      fixture::chunk("IEND", {})});
     },
     "zlib:"},
    {"colour type 1", [] { return png_from_rows(ihdr_data(4, 1, 8, 1), kGreyRows); },
     "bad colour type 1"},
    {"depth 4 for RGB",
     [] {
       // The row has the length the header implies: three 4-bit samples take 2 bytes, plus the
       // filter byte. The pair of type and depth is the only thing wrong.
       return png_from_rows(ihdr_data(1, 1, 4, 2), {0, 0, 0});
     },
     "bad bit depth 4"},
    {"depth 16 for palette",
     [] {
       // The file has no PLTE either, yet the depth is the reason expected, so the header has to
       // be judged before the decoder looks for a palette.
       return png_from_rows(ihdr_data(1, 1, 16, 3), {0, 0, 0});
     },
     "bad bit depth 16"},
    {"width 0", [] { return png_from_rows(ihdr_data(0, 1, 8, 0), {0}); },
     "bad size"},
    {"width 2^31",
     [] { return png_from_rows(ihdr_data(0x80000000u, 1, 8, 0), {0}); }, "bad size"},
    {"interlace method 2",
     [] { return png_from_rows(ihdr_data(4, 1, 8, 0, 2), kGreyRows); },
     "interlace method"},
    {"compression method 1",
     [] {
       Bytes h = ihdr_data(4, 1, 8, 0);
       // ihdr_data() has no parameter for this field. After width and height (4 bytes each), depth
       // and colour type, the compression method is byte 10; the filter method, patched in the
       // next case, is byte 11.
       h[10] = 1;
       return png_from_rows(h, kGreyRows);
     },
     "compression method"},
    {"filter method 1",
     [] {
       Bytes h = ihdr_data(4, 1, 8, 0);
       h[11] = 1;
       return png_from_rows(h, kGreyRows);
     },
     "filter method"},
    {"IHDR of 14 bytes",
     [] {
       Bytes h = ihdr_data(4, 1, 8, 0);
       // chunk() then writes a length of 14 and a matching CRC, so only the size of the payload is
       // wrong.
       h.push_back(0);
       return png_from_rows(h, kGreyRows);
     },
     "IHDR length"},
    {"second IHDR",
     [] {
       // Repeats the values of the first header, so it is refused for being a second one and not
       // for contradicting the first.
       return with_chunk_before(small_png(), "IDAT",
                                fixture::chunk("IHDR", ihdr_data(4, 3, 8, 0)));
     },
     "duplicate IHDR"},
    {"unknown critical chunk",
     [] {
       // A capital first letter marks a chunk as critical, and a decoder may not skip a critical
       // chunk it does not know.
       return with_chunk_before(small_png(), "IDAT",
                                fixture::chunk("CRIT", {1}));
     },
     "unknown critical chunk CRIT"},
    {"chunk type with a digit",
     [] {
       // The small first letter would make this an ancillary chunk; the leniency shown to those
       // does not extend to a type that is not four letters.
       return with_chunk_before(small_png(), "IDAT",
                                fixture::chunk("tE5t", {1}));
     },
     "invalid chunk type"},
    {"chunk length beyond 2^31 - 1",
     [] {
       Bytes c = fixture::chunk("tEXt", {1});
       // Turns the length 00 00 00 01 into 80 00 00 01, which is 2^31 + 1. The CRC covers type and
       // payload but not the length, so it still matches.
       c[0] = 0x80;
       return with_chunk_before(small_png(), "IDAT", c);
     },
     "too large"},
    {"IDAT chunks split by another chunk",
     [] {
       // The two pieces together are the complete stream, cut after three bytes. Without the tEXt
       // between them the file would decode.
       Bytes z = fixture::zlib_compress(kGreyRows);
       return png_of({fixture::chunk("IHDR", ihdr_data(4, 1, 8, 0)),
                      fixture::chunk("IDAT", {z.begin(), z.begin() + 3}),
                      fixture::chunk("tEXt", {'a', 0}),
                      fixture::chunk("IDAT", {z.begin() + 3, z.end()}),
                      fixture::chunk("IEND", {})});
     },
     "not consecutive"},
    {"PLTE of 4 bytes",
     [] {
       // The length of a PLTE must be a multiple of 3, and 4 is not.
       return png_of({fixture::chunk("IHDR", ihdr_data(1, 1, 8, 3)),
                      fixture::chunk("PLTE", {1, 2, 3, 4}),
                      fixture::chunk("IDAT", fixture::zlib_compress({0, 0})),
                      fixture::chunk("IEND", {})});
     },
     "PLTE length 4"},
    {"PLTE after IDAT",
     [] {
       // Valid up to the second PLTE: the first one gives the palette image what it needs, so the
       // repeated chunk is refused for its position.
       return png_of({fixture::chunk("IHDR", ihdr_data(1, 1, 8, 3)),
                      fixture::chunk("PLTE", {1, 2, 3}),
                      fixture::chunk("IDAT", fixture::zlib_compress({0, 0})),
                      fixture::chunk("PLTE", {1, 2, 3}),
                      fixture::chunk("IEND", {})});
     },
     "PLTE after IDAT"},
};

TEST(PngFixture, DecoderRejectsMalformedFilesWithAReason) {
  for (const MalformedCase& c : kMalformedCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so text left by an earlier case cannot satisfy the search for this
    // one's reason.
    std::string error;
    EXPECT_FALSE(fixture::decode(c.make(), &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << "error: " << error;
  }
}

// What libpng tolerates, the fixture tolerates too; the image stays intact.
struct ToleratedCase {
  const char* name;
  std::function<Bytes()> make;
  std::vector<uint16_t> samples;
};

// This vector and kGreySamples must stay above kToleratedCases, which copies them during static
// initialisation: objects in one source file are initialised in the order of their definitions.
const std::vector<uint16_t> kSmallSamples =
    test_image(0, 8, 4, 3, false).samples;
const std::vector<uint16_t> kGreySamples = {1, 2, 3, 4};

const std::vector<ToleratedCase> kToleratedCases = {
    {"bytes after IEND",
     [] {
       Bytes p = small_png();
       p.push_back(0);
       p.push_back(7);
       return p;
     },
     kSmallSamples},
    {"bytes after the zlib stream inside IDAT",
     [] {
       Bytes z = fixture::zlib_compress(kGreyRows);
       // Appended before chunk() computes the CRC, so the chunk is sound and the spare bytes are
       // noticed only once the zlib stream has ended.
       z.push_back(0xde);
       z.push_back(0xad);
       return png_of({fixture::chunk("IHDR", ihdr_data(4, 1, 8, 0)),
                      fixture::chunk("IDAT", z), fixture::chunk("IEND", {})});
     },
     kGreySamples},
    {"more image data than the image needs",
     [] {
       // Ten bytes where the header asks for five: a complete second row, with filter byte 0 and
       // four samples of 9, that must not reach the result.
       return png_from_rows(ihdr_data(4, 1, 8, 0), {0, 1, 2, 3, 4, 0, 9, 9, 9, 9});
     },
     kGreySamples},
    {"zlib stream in one-byte IDAT chunks around an empty one",
     [] {
       Bytes z = fixture::zlib_compress(kGreyRows);
       // The empty IDAT comes first and each byte of the stream then gets its own chunk. Not even
       // zlib's two-byte header lies in one piece, so the decoder has to carry the stream across
       // chunk boundaries.
       std::vector<Bytes> chunks = {fixture::chunk("IHDR", ihdr_data(4, 1, 8, 0)),
                                    fixture::chunk("IDAT", {})};
       for (uint8_t byte : z) chunks.push_back(fixture::chunk("IDAT", {byte}));
       chunks.push_back(fixture::chunk("IEND", {}));
       return png_of(chunks);
     },
     kGreySamples},
    {"ancillary chunk with a bad CRC",
     [] {
       Bytes text = fixture::chunk("tEXt", {'a', 0, 'b'});
       // The last byte belongs to the CRC. The same damage in IHDR, IDAT or IEND is fatal, as the
       // malformed cases show; in an ancillary chunk it must cost nothing but that chunk.
       text.back() ^= 1;
       return with_chunk_before(small_png(), "IDAT", text);
     },
     kSmallSamples},
};

TEST(PngFixture, DecoderToleratesWhatLibpngTolerates) {
  for (const ToleratedCase& c : kToleratedCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::optional<Image> out = fixture::decode(c.make(), &error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(out->samples, c.samples);
  }
}

// Only chunks in their proper place and with a good CRC count.
TEST(PngFixture, AncillaryChunksCountOnlyWhereTheyBelong) {
  // A file of four chunks: IHDR, PLTE, IDAT and IEND. Each case adds one, hence the count of 5 at
  // the end. A palette image is needed because these placement rules are relative to PLTE.
  Image palette = image_of(3, 8, 2, 1, {0, 1});
  palette.plte = {1, 2, 3, 4, 5, 6};
  const Bytes base = fixture::encode(palette);
  // The payload is a big-endian 32-bit number: 0xb18f is 45455, the value checked below.
  Bytes bad_gama = fixture::chunk("gAMA", {0, 0, 0xb1, 0x8f});
  bad_gama.back() ^= 1;
  // One alpha for a palette of two entries is a legal length, so only its place in the file
  // decides whether it counts.
  const Bytes trns = fixture::chunk("tRNS", {9});
  const Bytes gama = fixture::chunk("gAMA", {0, 0, 0xb1, 0x8f});

  struct Case {
    const char* name;
    Bytes png;
    bool has_trns;
    bool has_gama;
  };
  const std::vector<Case> cases = {
      {"tRNS after PLTE", with_chunk_before(base, "IDAT", trns), true, false},
      {"tRNS before PLTE", with_chunk_before(base, "PLTE", trns), false, false},
      {"tRNS after IDAT", with_chunk_before(base, "IEND", trns), false, false},
      {"gAMA before PLTE", with_chunk_before(base, "PLTE", gama), false, true},
      {"gAMA after PLTE", with_chunk_before(base, "IDAT", gama), false, false},
      {"gAMA with a bad CRC", with_chunk_before(base, "PLTE", bad_gama), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::optional<Image> out = fixture::decode(c.png, &error);
    // A chunk in the wrong place is ignored, not an error: all six files must decode.
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(out->has_trns, c.has_trns);
    EXPECT_EQ(out->gama.has_value(), c.has_gama);
    // The expectation above does not stop the test when it fails, but it has then reported the
    // mismatch. The guard keeps the cases that expect no gAMA from dereferencing an empty
    // optional.
    if (c.has_gama) {
      EXPECT_EQ(*out->gama, 45455u);
    }
    EXPECT_EQ(out->chunk_order.size(), 5u);  // the extra chunk is listed
  }
}

// ---- RGBA as the program's reader delivers it ------------------------------

struct RgbaCase {
  const char* name;
  Image image;
  Bytes rgba;
};

// Takes and returns an Image by value so that it can be nested inside with_trns() in the
// initialiser of the table below.
Image with_palette(Image image, Bytes plte) {
  image.plte = std::move(plte);
  return image;
}

// Three entries, one fewer than a 2-bit index can reach, so that index 3 tests what lies beyond
// the palette.
const Bytes kPlte3 = {10, 20, 30, 40, 50, 60, 70, 80, 90};

// These images go straight to to_rgba8() without being encoded. Keys have to be compared before
// scaling: a 4-bit sample 5 matches key 5 although it is shown as 5 x 17 = 85. They also have to
// be compared before narrowing: 0x1234 and 0x12FF both become 0x12, but only the first matches key
// 0x1234.
const std::vector<RgbaCase> kRgbaCases = {
    {"1-bit grey",
     image_of(0, 1, 2, 1, {0, 1}),
     {0, 0, 0, 255, 255, 255, 255, 255}},
    {"2-bit grey times 85",
     image_of(0, 2, 4, 1, {0, 1, 2, 3}),
     {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
    {"4-bit grey times 17",
     image_of(0, 4, 2, 1, {5, 15}),
     {85, 85, 85, 255, 255, 255, 255, 255}},
    {"16-bit grey keeps the high byte",
     image_of(0, 16, 2, 1, {0x1234, 0xABCD}),
     {0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255}},
    {"8-bit grey key",
     with_trns(image_of(0, 8, 2, 1, {7, 8}), {0, 7}),
     {7, 7, 7, 0, 8, 8, 8, 255}},
    {"4-bit grey key compares stored values",
     with_trns(image_of(0, 4, 2, 1, {5, 6}), {0, 5}),
     {85, 85, 85, 0, 102, 102, 102, 255}},
    {"16-bit grey key compares all 16 bits",
     with_trns(image_of(0, 16, 2, 1, {0x1234, 0x12FF}), {0x12, 0x34}),
     {0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255}},
    {"1-bit grey key beyond the depth counts by its low bit",
     with_trns(image_of(0, 1, 2, 1, {0, 1}), {0x00, 0xFF}),
     {0, 0, 0, 255, 255, 255, 255, 0}},
    {"RGB without tRNS", image_of(2, 8, 1, 1, {1, 2, 3}), {1, 2, 3, 255}},
    {"8-bit RGB key",
     with_trns(image_of(2, 8, 2, 1, {1, 2, 3, 1, 2, 4}), {0, 1, 0, 2, 0, 3}),
     {1, 2, 3, 0, 1, 2, 4, 255}},
    {"16-bit RGB key",
     with_trns(image_of(2, 16, 2, 1, {0x0102, 0x0304, 0x0506, 0x0102, 0x0304, 0x0507}),
           {1, 2, 3, 4, 5, 6}),
     {1, 3, 5, 0, 1, 3, 5, 255}},
    {"RGB key of the wrong length is ignored",
     with_trns(image_of(2, 8, 1, 1, {0, 1, 0}), {0, 0, 0, 1}),
     {0, 1, 0, 255}},
    {"palette with a short tRNS, index beyond PLTE opaque black",
     with_trns(with_palette(image_of(3, 2, 4, 1, {0, 1, 2, 3}), kPlte3), {0, 128}),
     {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255, 0, 0, 0, 255}},
    {"palette without tRNS",
     with_palette(image_of(3, 8, 2, 1, {2, 0}), kPlte3),
     {70, 80, 90, 255, 10, 20, 30, 255}},
    {"palette tRNS longer than PLTE is ignored",
     with_trns(with_palette(image_of(3, 8, 1, 1, {0}), kPlte3), {1, 2, 3, 4}),
     {10, 20, 30, 255}},
    {"empty palette tRNS is ignored",
     with_trns(with_palette(image_of(3, 8, 1, 1, {0}), kPlte3), {}),
     {10, 20, 30, 255}},
    {"8-bit grey with alpha", image_of(4, 8, 1, 1, {10, 20}), {10, 10, 10, 20}},
    {"16-bit grey with alpha",
     image_of(4, 16, 1, 1, {0x1020, 0x30FF}),
     {0x10, 0x10, 0x10, 0x30}},
    {"RGBA ignores a tRNS chunk",
     with_trns(image_of(6, 8, 1, 1, {1, 2, 3, 4}), {0, 1, 0, 2, 0, 3}),
     {1, 2, 3, 4}},
    {"16-bit RGBA keeps the high bytes",
     image_of(6, 16, 1, 1, {0x0102, 0x0304, 0x0506, 0x0708}),
     {1, 3, 5, 7}},
};

// Inserted chunks land before the first chunk named, and the decoder lists
// every ancillary chunk with a sound CRC, payload and all, in file order.
TEST(PngFixture, InsertedChunksAreListedWithTheirPayloads) {
  // A grey image holds only IHDR, IDAT and IEND, so whatever else the decoder lists was inserted
  // here.
  const Bytes png = fixture::encode(image_of(0, 8, 2, 1, {10, 20}));
  Bytes chunks = fixture::chunk("sRGB", {1});
  Bytes bad = fixture::chunk("cICP", {1, 2, 0, 1});
  // Damages the CRC of the middle chunk, which shows that the good chunk after it is still read.
  bad.back() ^= 1;
  const Bytes clli = fixture::chunk("cLLI", Bytes(8, 7));
  // insert_chunks() takes one run of bytes, so several chunks are simply joined end to end in the
  // order wanted.
  chunks.insert(chunks.end(), bad.begin(), bad.end());
  chunks.insert(chunks.end(), clli.begin(), clli.end());

  std::optional<Image> d = fixture::decode(fixture::insert_chunks(png, "IDAT", chunks));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->chunk_order,
            (std::vector<std::string>{"IHDR", "sRGB", "cICP", "cLLI", "IDAT", "IEND"}));
  // cICP appears in `chunk_order` above but not here, because a payload with a bad CRC is not
  // kept.
  const std::vector<std::pair<std::string, Bytes>> expected = {{"sRGB", {1}},
                                                               {"cLLI", Bytes(8, 7)}};
  EXPECT_EQ(d->ancillary, expected);
  EXPECT_EQ(d->samples, (std::vector<uint16_t>{10, 20}));

  // Inserted after the image data this time; the chunk must still be listed there.
  std::optional<Image> end = fixture::decode(fixture::insert_chunks(png, "IEND", clli));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->chunk_order, (std::vector<std::string>{"IHDR", "IDAT", "cLLI", "IEND"}));
  // A grey file has no PLTE to insert before, and that must throw rather than return the file
  // unchanged.
  EXPECT_THROW(fixture::insert_chunks(png, "PLTE", clli), std::invalid_argument);
}

TEST(PngFixture, IccProfileHeaderSaysItsLengthAndColourSpace) {
  // The declared length and the real size differ on purpose: the header says 5000 while only 200
  // bytes exist, which shows that the two arguments are independent.
  const Bytes profile = fixture::icc_profile(5000, 200, "GRAY");
  ASSERT_EQ(profile.size(), 200u);
  // The header opens with the profile's size as a big-endian 32-bit number, and 5000 is 0x1388.
  // The colour space sits at byte 16 and the fixed signature "acsp" at byte 36.
  EXPECT_EQ(Bytes(profile.begin(), profile.begin() + 4), (Bytes{0, 0, 0x13, 0x88}));
  EXPECT_EQ(std::string(profile.begin() + 16, profile.begin() + 20), "GRAY");
  EXPECT_EQ(std::string(profile.begin() + 36, profile.begin() + 40), "acsp");
}

TEST(PngFixture, ToRgba8DeliversWhatTheReaderShould) {
  for (const RgbaCase& c : kRgbaCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixture::to_rgba8(c.image), c.rgba);
  }
}

// ---- Files ------------------------------------------------------------------

TEST(PngFixture, FilesRoundTripAndMissingOnesThrow) {
  const std::string dir = testenv::make_temp_dir();
  const Bytes png = small_png();
  // A PNG signature contains both CR LF and a lone LF, so a helper that opened the file in text
  // mode on a platform that translates line ends would fail the comparison.
  fixture::write_file(dir + "/a.png", png);
  EXPECT_EQ(fixture::read_file(dir + "/a.png"), png);
  EXPECT_THROW(fixture::read_file(dir + "/missing.png"), std::runtime_error);
  // The parent directories do not exist, and write_file() has to report that instead of creating
  // them.
  EXPECT_THROW(fixture::write_file(dir + "/no/such/dir.png", png),
               std::runtime_error);
}

// ---- PngSuite ---------------------------------------------------------------

// PngSuite names: feature (3), 'n' or 'i', colour type digit, letter, depth.
struct SuiteName {
  bool interlaced;
  int colour_type;
  int bit_depth;
};

// Reads fixed positions: "basn0g08.png" has 'n' at 3, '0' at 4 and "08" at 6, giving not
// interlaced, type 0, depth 8. std::stoi throws when no digits stand at position 6, so only names
// of this pattern may be passed.
SuiteName parse_suite_name(const std::string& name) {
  return {name[3] == 'i', name[4] - '0', std::stoi(name.substr(6, 2))};
}

// A file that cannot be read throws from read_file(), while an empty result means that the file
// was read and refused. `error` may be null.
std::optional<Image> decode_file(const std::string& path, std::string* error) {
  return fixture::decode(fixture::read_file(path), error);
}

// Returns bare file names, since callers look at single characters of them; the directory has to
// be put in front again to open one. PngSuite.png is left out because its name does not follow the
// pattern and parse_suite_name() would throw on it.
std::vector<std::string> suite_images(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : testenv::list_dir(dir, ".png"))
    if (name != "PngSuite.png") names.push_back(name);
  return names;
}

TEST(PngFixturePngSuite, EveryValidImageDecodesAsItsNameSays) {
  REQUIRE_SHARED(dir, "testdata/pngsuite");
  int valid = 0;
  for (const std::string& name : suite_images(dir)) {
    // A leading 'x' marks the corrupt files, which have their own test at the end.
    if (name[0] == 'x') continue;
    SCOPED_TRACE(name);
    ++valid;
    std::string error;
    std::optional<Image> image = decode_file(dir + "/" + name, &error);
    ASSERT_TRUE(image) << error;
    const SuiteName expected = parse_suite_name(name);
    EXPECT_EQ(image->interlaced, expected.interlaced);
    EXPECT_EQ(image->colour_type, expected.colour_type);
    EXPECT_EQ(image->bit_depth, expected.bit_depth);
    EXPECT_EQ(fixture::to_rgba8(*image).size(),
              4u * image->width * image->height);
  }
  // Without this count, an empty or incomplete directory would let the loop pass having checked
  // little or nothing.
  EXPECT_EQ(valid, 161);
}

TEST(PngFixturePngSuite, InterlacedImagesMatchTheirPlainTwins) {
  REQUIRE_SHARED(dir, "testdata/pngsuite");
  const std::vector<std::string> names = suite_images(dir);
  // A set, because each interlaced name is looked up in it once.
  const std::set<std::string> all(names.begin(), names.end());
  int pairs = 0;
  for (const std::string& name : names) {
    std::string twin = name;
    twin[3] = 'n';
    // Skips corrupt files, files that are plain already, and interlaced files whose plain
    // counterpart is not in the suite. "basi0g01.png" pairs with "basn0g01.png".
    if (name[0] == 'x' || name[3] != 'i' || !all.count(twin)) continue;
    SCOPED_TRACE(name);
    ++pairs;
    std::optional<Image> interlaced = decode_file(dir + "/" + name, nullptr);
    std::optional<Image> plain_twin = decode_file(dir + "/" + twin, nullptr);
    ASSERT_TRUE(interlaced && plain_twin);
    EXPECT_EQ(interlaced->width, plain_twin->width);
    EXPECT_EQ(interlaced->height, plain_twin->height);
    EXPECT_EQ(interlaced->samples, plain_twin->samples);
    // For palette images equal samples are only equal indexes; the palettes must agree too before
    // the pictures do.
    EXPECT_EQ(interlaced->plte, plain_twin->plte);
  }
  // The 15 are the legal pairs of colour type and depth; the 18 are two runs of nine sizes.
  EXPECT_EQ(pairs, 15 + 18);  // bas*, and s01-s09 / s32-s40
}

// The same image stored over 1, 2, 4 or one-byte IDAT chunks, and at zlib
// levels 0 (stored blocks), 3, 6 and 9.
TEST(PngFixturePngSuite, SameImageStoredDifferentlyDecodesTheSame) {
  REQUIRE_SHARED(dir, "testdata/pngsuite");
  const std::vector<std::vector<std::string>> families = {
      {"oi1n0g16", "oi2n0g16", "oi4n0g16", "oi9n0g16"},
      {"oi1n2c16", "oi2n2c16", "oi4n2c16", "oi9n2c16"},
      {"z00n2c08", "z03n2c08", "z06n2c08", "z09n2c08"}};
  for (const auto& family : families) {
    // The family's first file is the reference. It is also visited in the loop, where comparing it
    // with itself is harmless and its IDAT count is still checked.
    std::optional<Image> first =
        decode_file(dir + "/" + family[0] + ".png", nullptr);
    ASSERT_TRUE(first) << family[0];
    for (const std::string& name : family) {
      SCOPED_TRACE(name);
      std::optional<Image> image =
          decode_file(dir + "/" + name + ".png", nullptr);
      ASSERT_TRUE(image);
      EXPECT_EQ(image->samples, first->samples);
      // In the "oi" names the third character is the number of IDAT chunks, so "oi4n0g16" must
      // have 4. A 9 there is not a count but means one byte per chunk. The "z" files get neither
      // check.
      if (name[0] == 'o' && name[2] != '9') {
        EXPECT_EQ(std::count(image->chunk_order.begin(),
                             image->chunk_order.end(), "IDAT"),
                  name[2] - '0');
      } else if (name[0] == 'o') {
        // With one byte in each chunk, the number of chunks equals the number of compressed bytes.
        // The cast matches the signed type that std::count returns.
        EXPECT_EQ(std::count(image->chunk_order.begin(),
                             image->chunk_order.end(), "IDAT"),
                  static_cast<long>(image->idat.size()));
      }
    }
  }
}

TEST(PngFixturePngSuite, KnownContents) {
  REQUIRE_SHARED(dir, "testdata/pngsuite");
  // A file that fails to decode is reported and replaced by an empty Image. Its width is 0, so
  // first_row() then yields an empty vector instead of reading past the samples.
  auto load = [&](const char* name) {
    std::optional<Image> image =
        decode_file(dir + "/" + name + ".png", nullptr);
    EXPECT_TRUE(image) << name;
    return image.value_or(Image{});
  };
  // Takes `width` samples, which is one whole row only for images with a single channel, as both
  // files used here have.
  auto first_row = [](const Image& image) {
    return std::vector<uint16_t>(image.samples.begin(),
                                 image.samples.begin() + image.width);
  };
  // Alpha is every fourth byte starting at index 3. The set keeps each value once, so a test names
  // the exact levels that occur, not how often.
  auto alpha_levels = [](const Image& image) {
    const Bytes rgba = fixture::to_rgba8(image);
    std::set<int> levels;
    for (size_t i = 3; i < rgba.size(); i += 4) levels.insert(rgba[i]);
    return levels;
  };
  auto has_chunk = [](const Image& image, const char* type) {
    return std::count(image.chunk_order.begin(), image.chunk_order.end(),
                      type) > 0;
  };

  // Grey ramps: 0..31 along the first row at 8 bits; 2 bits in runs of 4.
  std::vector<uint16_t> ramp(32);
  for (int i = 0; i < 32; ++i) ramp[i] = static_cast<uint16_t>(i);
  EXPECT_EQ(first_row(load("basn0g08")), ramp);
  std::vector<uint16_t> runs(32);
  // Columns 0 to 3 give 0, 4 to 7 give 1, up to 3 in columns 12 to 15; column 16 starts again at
  // 0.
  for (int i = 0; i < 32; ++i) runs[i] = static_cast<uint16_t>(i / 4 % 4);
  EXPECT_EQ(first_row(load("basn0g02")), runs);

  EXPECT_EQ(load("g04n0g16").gama, 45000u);   // gamma 0.45
  EXPECT_EQ(load("g25n2c08").gama, 250000u);  // gamma 2.5
  EXPECT_EQ(load("basn3p01").plte.size(), 2u * 3);
  EXPECT_EQ(load("basn3p08").plte.size(), 256u * 3);
  EXPECT_TRUE(has_chunk(load("ct1n0g04"), "tEXt"));
  EXPECT_TRUE(has_chunk(load("ctzn0g04"), "zTXt"));
  EXPECT_TRUE(has_chunk(load("exif2c08"), "eXIf"));

  // Palette alpha with three levels besides opaque; colour keys make some
  // pixels transparent and leave the others opaque.
  EXPECT_EQ(alpha_levels(load("tm3n3p02")),
            (std::set<int>{0, 0x55, 0xaa, 255}));
  EXPECT_EQ(alpha_levels(load("tbbn0g04")), (std::set<int>{0, 255}));
  EXPECT_EQ(alpha_levels(load("tbrn2c08")), (std::set<int>{0, 255}));
  // The counterpart without transparency: no pixel may lose its opacity when there is no key.
  EXPECT_EQ(alpha_levels(load("tp0n2c08")), (std::set<int>{255}));
}

// ---- Animations ----

// Two grey frames on a 3 x 2 canvas: the default image as frame 0, then a
// 2 x 1 frame at (1, 1).
fixture::Animation small_animation(int dispose, int blend) {
  fixture::Animation a;
  // Grey and alpha alternate, so the twelve values are six opaque pixels.
  a.default_image = image_of(4, 8, 3, 2, {10, 255, 20, 255, 30, 255,
                                          40, 255, 50, 255, 60, 255});
  a.frames.push_back(fixture::Frame{});
  // `dispose` goes to the first frame and `blend` to the second because both then act on the
  // canvas shown after frame 1. A dispose op on the last frame would have no later frame to show
  // its effect.
  a.frames[0].dispose_op = static_cast<uint8_t>(dispose);
  fixture::Frame f;
  // On a canvas 3 wide, a 2 x 1 frame at (1, 1) covers pixels 4 and 5 in row order; pixels 0 to 3
  // should change only through the dispose op.
  f.x_offset = 1;
  f.y_offset = 1;
  f.blend_op = static_cast<uint8_t>(blend);
  // One fully transparent pixel and one of alpha 51, a fifth of 255, which keeps the blending sums
  // easy to do by hand.
  f.image = image_of(4, 8, 2, 1, {200, 0, 100, 51});
  a.frames.push_back(f);
  a.num_plays = 7;
  return a;
}

TEST(PngFixtureAnimation, RoundTripsFramesAndControls) {
  fixture::Animation a = small_animation(0, 1);
  // Hides the default image, so frame 0 no longer borrows it and needs an image of its own, given
  // below: 3 x 2 pixels of 2 samples are 12 values.
  a.default_is_frame = false;
  a.frames[0].image = image_of(4, 8, 3, 2, std::vector<uint16_t>(12, 77));
  a.frames[0].x_offset = 0;
  // Three bytes per fdAT force each frame's stream over several chunks, each with its own sequence
  // number, so the reader has to join them.
  a.fdat_chunk_size = 3;
  std::string why;
  std::optional<fixture::Animation> back = fixture::decode_animation(fixture::encode_animation(a), &why);
  ASSERT_TRUE(back) << why;
  EXPECT_FALSE(back->default_is_frame);
  EXPECT_EQ(back->num_plays, 7u);
  ASSERT_EQ(back->frames.size(), 2u);
  EXPECT_EQ(back->frames[0].image.samples, a.frames[0].image.samples);
  EXPECT_EQ(back->frames[1].image.samples, a.frames[1].image.samples);
  EXPECT_EQ(back->frames[1].x_offset, 1u);
  EXPECT_EQ(back->frames[1].blend_op, 1);
  // Counts pixels: 6 of the default image, which belongs to the run even when hidden, 6 of frame 0
  // and 2 of frame 1, at 4 bytes each.
  EXPECT_EQ(fixture::run_rgba8(*back).size(), 4u * (6 + 6 + 2));
  // Not an animation without acTL; broken when the sequence breaks.
  EXPECT_FALSE(fixture::decode_animation(fixture::encode(a.default_image)));
  std::vector<fixture::RawChunk> chunks = fixture::split_chunks(fixture::encode_animation(a));
  // An fdAT payload opens with a big-endian sequence number whose lowest byte is data[3]. The
  // first fcTL has number 0 and the first fdAT 1, which the flip turns into a second 0.
  // join_chunks() writes fresh CRCs, so the numbering is the only thing broken.
  for (fixture::RawChunk& c : chunks)
    if (c.type == "fdAT") c.data[3] ^= 1;
  EXPECT_FALSE(fixture::decode_animation(fixture::join_chunks(chunks), &why));
  EXPECT_NE(why.find("sequence"), std::string::npos) << why;
}

// The canvas after each frame, worked out by hand for each dispose op and
// both blend ops (grey + alpha becomes grey in R, G and B).
TEST(PngFixtureAnimation, ComposesByTheApngRules) {
  auto px = [](int v, int a) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(a)}; };
  auto canvas = [&](std::vector<std::vector<uint8_t>> pixels) {
    std::vector<uint8_t> out;
    for (const auto& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The canvas after frame 0: the opaque default image as it stands, with grey copied to R, G and
  // B.
  const auto first = canvas({px(10, 255), px(20, 255), px(30, 255), px(40, 255), px(50, 255), px(60, 255)});
  // Source: the frame's pixels replace the region, alpha included.
  std::vector<std::vector<uint8_t>> shown = fixture::compose(small_animation(0, 0));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], first);
  // Pixel 4 keeps the grey 200 even though its alpha is 0, because source copies all four bytes
  // without looking at alpha.
  EXPECT_EQ(shown[1], canvas({px(10, 255), px(20, 255), px(30, 255), px(40, 255), px(200, 0), px(100, 51)}));
  // Over: alpha 0 leaves the canvas; alpha 51 (0.2) mixes 100 into 60.
  shown = fixture::compose(small_animation(0, 1));
  // For the last pixel, 100 x 0.2 + 60 x 0.8 = 20 + 48 = 68, and the opaque canvas keeps alpha
  // 255.
  EXPECT_EQ(shown[1], canvas({px(10, 255), px(20, 255), px(30, 255), px(40, 255), px(50, 255), px(68, 255)}));
  // Background: frame 0's region (the whole canvas) is cleared first.
  shown = fixture::compose(small_animation(1, 1));
  // On a cleared canvas the pixel of alpha 0 leaves transparent black, and the one of alpha 51
  // arrives unchanged because there is nothing beneath to mix with. `shown` keeps this result for
  // the comparison that follows.
  EXPECT_EQ(shown[1], canvas({px(0, 0), px(0, 0), px(0, 0), px(0, 0), px(0, 0), px(100, 51)}));
  // Previous on a first frame counts as background.
  EXPECT_EQ(fixture::compose(small_animation(2, 1))[1], shown[1]);
}

TEST(PngFixturePngSuite, EveryCorruptFileIsRejectedForItsDefect) {
  REQUIRE_SHARED(dir, "testdata/pngsuite");
  // Text-mode transfers (xcrn, xlfn) damage the CR LF bytes of the signature
  // first, so they fail there like the xs* files.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xs1n0g01", "signature"},         {"xs2n0g01", "signature"},
      {"xs4n0g01", "signature"},         {"xs7n0g01", "signature"},
      {"xcrn0g04", "signature"},         {"xlfn0g04", "signature"},
      {"xhdn0g08", "bad CRC in IHDR"},   {"xc1n0g08", "bad colour type 1"},
      {"xc9n2c08", "bad colour type 9"}, {"xd0n2c08", "bad bit depth 0"},
      {"xd3n2c08", "bad bit depth 3"},   {"xd9n2c08", "bad bit depth 99"},
      {"xdtn0g01", "missing IDAT"},      {"xcsn0g01", "bad CRC in IDAT"}};
  int corrupt_files = 0;
  // Counts the files marked 'x' and compares the total with the table, so that a corrupt file
  // present in the directory but absent from the cases is noticed.
  for (const std::string& name : suite_images(dir))
    corrupt_files += name[0] == 'x';
  EXPECT_EQ(corrupt_files, static_cast<int>(cases.size()));
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_FALSE(decode_file(dir + "/" + name + ".png", &error));
    // Only part of the message is matched, but it names the defect, so a file refused for another
    // reason fails here.
    EXPECT_NE(error.find(reason), std::string::npos) << "error: " << error;
  }
}

}  // namespace
