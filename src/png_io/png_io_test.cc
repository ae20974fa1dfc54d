// SPDX-License-Identifier: MIT
#include "png_io/png_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "png_fixture.h"
#include "png_io/guard.h"
#include "record_fixture.h"
#include "test_env.h"

// The huge-image cases ask malloc for terabytes; the reader must see the
// null that malloc gives, not a sanitizer report.
#if defined(__SANITIZE_ADDRESS__)
#define TONAQ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TONAQ_ASAN 1
#endif
#endif
#ifdef TONAQ_ASAN
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using fixture::image_of;
using fixture::with_trns;
using fixture::zlib_compress;

// Like a context's: one record, reused for every read and write, with its
// allocator.
rwpngtest::TestRecord test_record;
rwpng_info& record = test_record.info;
tq::Allocator& allocator = test_record.alloc;

// ---------------------------------------------------------------------------
// Streams, captured messages, and the state every operation must leave.

FILE* stream_with(const Bytes& bytes) {
  FILE* f = tmpfile();
  if (f == nullptr) return nullptr;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

Bytes stream_contents(FILE* f) {
  Bytes bytes;
  fflush(f);
  rewind(f);
  int c;
  while ((c = fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}

// Collects what is written to standard error between start() and finish().
// Unlike gtest's capture it flushes no other stream, so data a test left in
// a stream's buffer stays there.
class StderrCapture {
 public:
  void start() {
    fflush(stderr);
    file_ = tmpfile();
    saved_fd_ = dup(2);
    if (file_ != nullptr) dup2(fileno(file_), 2);
  }
  std::string finish() {
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    std::string text;
    if (file_ == nullptr) return "(no capture file)";
    rewind(file_);
    int c;
    while ((c = fgetc(file_)) != EOF) text.push_back(static_cast<char>(c));
    fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  FILE* file_ = nullptr;
  int saved_fd_ = -1;
};

int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Exactly one line, and it is the layer's libpng error line.
void expect_one_libpng_error(const std::string& err) {
  EXPECT_EQ(count_lines(err), 1) << err;
  EXPECT_EQ(err.rfind("rwpng libpng error: ", 0), 0u) << err;
  EXPECT_FALSE(err.empty() || err.back() != '\n') << err;
}

struct ReadResult {
  int status = -1;
  std::string err;  // everything the read wrote to standard error
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int interlaced = -1;
  double gamma = -1;
  Bytes rgba;       // the pixels of a successful read
};

// Reads `bytes` into the shared record, checks what every read must leave
// behind, and takes over (and releases) the buffers of a successful read.
ReadResult read_png(const Bytes& bytes) {
  ReadResult r;
  FILE* in = stream_with(bytes);
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return r;
  StderrCapture capture;
  capture.start();
  r.status = rwpng_read_image(in, &record);
  r.err = capture.finish();
  fclose(in);

  EXPECT_EQ(record.retval, r.status);
  EXPECT_EQ(record.png_ptr, nullptr);
  EXPECT_EQ(record.info_ptr, nullptr);
  EXPECT_EQ(record.jmpbuf_armed, 0);
  if (r.status != RWPNG_OK) {
    EXPECT_EQ(record.rgba_data, nullptr);
    EXPECT_EQ(record.row_pointers, nullptr);
    return r;
  }
  r.width = record.width;
  r.height = record.height;
  r.interlaced = record.interlaced;
  r.gamma = record.gamma;
  EXPECT_EQ(record.channels, 4);
  EXPECT_EQ(record.rowbytes, 4 * size_t{record.width});
  for (png_uint_32 y = 0; y < record.height; ++y)
    EXPECT_EQ(record.row_pointers[y], record.rgba_data + y * record.rowbytes);
  r.rgba.assign(record.rgba_data,
                record.rgba_data + record.rowbytes * record.height);
  allocator.release(record.rgba_data);
  allocator.release(record.row_pointers);
  record.rgba_data = nullptr;
  record.row_pointers = nullptr;
  return r;
}

// The first differing pixel, for a readable failure message.
std::string first_difference(const Bytes& got, const Bytes& want,
                             png_uint_32 width) {
  if (got.size() != want.size())
    return "sizes " + std::to_string(got.size()) + " vs " +
           std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    size_t pixel = i / 4;
    char text[160];
    snprintf(text, sizeof text,
             "pixel (%zu, %zu) channel %zu: got %u, want %u",
             pixel % width, pixel / width, i % 4, got[i], want[i]);
    return text;
  }
  return "";
}

// ---------------------------------------------------------------------------
// Images made here.

// Deterministic noise, so that the compressed data is not tiny.
std::vector<uint16_t> noise(size_t count, uint16_t limit, uint32_t seed = 1) {
  std::vector<uint16_t> values(count);
  for (uint16_t& v : values) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<uint16_t>((seed >> 8) % (uint32_t{limit} + 1));
  }
  return values;
}

Bytes encode_png(const fixture::Image& image) {
  Bytes bytes = fixture::encode(image);
  EXPECT_GT(bytes.size(), 8u) << "the fixture encoder gave no file";
  return bytes;
}

// Chunk surgery on encoded files, with the fixture's helpers.
using fixture::ChunkPos;
using fixture::find_chunk;
using fixture::png_of;

const Bytes kSignature = {137, 80, 78, 71, 13, 10, 26, 10};

// ---------------------------------------------------------------------------
// Reading: what each input type becomes.

struct PixelCase {
  const char* name;
  fixture::Image image;
  Bytes want;  // RGBA, row by row
};

void expect_pixels(const std::vector<PixelCase>& cases) {
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_png(encode_png(c.image));
    ASSERT_EQ(r.status, RWPNG_OK) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.width, c.image.width);
    EXPECT_EQ(r.height, c.image.height);
    EXPECT_EQ(r.rgba, c.want) << first_difference(r.rgba, c.want, r.width);
  }
}

Bytes pixels(std::initializer_list<std::vector<uint8_t>> list) {
  Bytes out;
  for (const std::vector<uint8_t>& p : list) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReadPixels, GreyIsWidenedAndCopiedIntoRgb) {
  std::vector<PixelCase> cases = {
      {"1-bit", image_of(0, 1, 2, 1, {0, 1}),
       pixels({{0, 0, 0, 255}, {255, 255, 255, 255}})},
      {"2-bit", image_of(0, 2, 4, 1, {0, 1, 2, 3}),
       pixels({{0, 0, 0, 255}, {85, 85, 85, 255}, {170, 170, 170, 255},
               {255, 255, 255, 255}})},
      {"4-bit", image_of(0, 4, 3, 1, {5, 0, 15}),
       pixels({{85, 85, 85, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}})},
      {"8-bit", image_of(0, 8, 2, 1, {7, 200}),
       pixels({{7, 7, 7, 255}, {200, 200, 200, 255}})},
      {"16-bit keeps the high byte", image_of(0, 16, 2, 1, {0x1234, 0x00ff}),
       pixels({{0x12, 0x12, 0x12, 255}, {0, 0, 0, 255}})},
  };
  expect_pixels(cases);
}

TEST(ReadPixels, ColourAndAlphaTypes) {
  std::vector<PixelCase> cases = {
      {"RGB 8", image_of(2, 8, 1, 1, {1, 2, 3}), pixels({{1, 2, 3, 255}})},
      {"RGB 16 keeps the high byte", image_of(2, 16, 1, 1, {0x1234, 0xabcd, 0x00ff}),
       pixels({{0x12, 0xab, 0x00, 255}})},
      {"grey+alpha 8", image_of(4, 8, 2, 1, {9, 0, 200, 128}),
       pixels({{9, 9, 9, 0}, {200, 200, 200, 128}})},
      {"grey+alpha 16", image_of(4, 16, 1, 1, {0x1234, 0x5678}),
       pixels({{0x12, 0x12, 0x12, 0x56}})},
      {"RGBA 8", image_of(6, 8, 1, 1, {1, 2, 3, 4}), pixels({{1, 2, 3, 4}})},
      {"RGBA 16", image_of(6, 16, 1, 1, {0x0102, 0x0304, 0x0506, 0x0708}),
       pixels({{1, 3, 5, 7}})},
  };
  expect_pixels(cases);
}

fixture::Image palette_image(int depth, std::vector<uint16_t> indices,
                             Bytes plte, Bytes trns, bool has_trns) {
  const uint32_t width = static_cast<uint32_t>(indices.size());
  fixture::Image image = image_of(3, depth, width, 1, std::move(indices));
  image.plte = std::move(plte);
  image.trns = std::move(trns);
  image.has_trns = has_trns;
  return image;
}

TEST(ReadPixels, PaletteEntriesWithTheirAlpha) {
  const Bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  std::vector<PixelCase> cases = {
      {"no tRNS: opaque", palette_image(2, {0, 3, 1}, plte, {}, false),
       pixels({{10, 20, 30, 255}, {100, 110, 120, 255}, {40, 50, 60, 255}})},
      {"short tRNS: opaque beyond it", palette_image(8, {0, 1, 2, 3}, plte, {0, 128}, true),
       pixels({{10, 20, 30, 0}, {40, 50, 60, 128}, {70, 80, 90, 255},
               {100, 110, 120, 255}})},
      {"full tRNS, 1-bit", palette_image(1, {1, 0}, {1, 2, 3, 4, 5, 6}, {7, 8}, true),
       pixels({{4, 5, 6, 8}, {1, 2, 3, 7}})},
      {"4-bit", palette_image(4, {2, 0}, plte, {33}, true),
       pixels({{70, 80, 90, 255}, {10, 20, 30, 33}})},
  };
  expect_pixels(cases);
}

// libpng zero-fills its palette to 256 entries, so an index beyond PLTE
// reads as opaque black instead of reading past the palette.
TEST(ReadPixels, PaletteIndexBeyondThePaletteIsOpaqueBlack) {
  std::vector<PixelCase> cases = {
      {"8-bit", palette_image(8, {1, 2, 255}, {1, 2, 3, 4, 5, 6}, {}, false),
       pixels({{4, 5, 6, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}})},
      {"with tRNS", palette_image(8, {0, 200}, {1, 2, 3}, {9}, true),
       pixels({{1, 2, 3, 9}, {0, 0, 0, 255}})},
      {"2-bit", palette_image(2, {3, 0}, {1, 2, 3}, {}, false),
       pixels({{0, 0, 0, 255}, {1, 2, 3, 255}})},
  };
  expect_pixels(cases);
}

// The tRNS colour key of a grey or RGB image is compared with the samples at
// the file's own depth, before 16-bit samples lose their low byte and before
// low grey depths are widened.
TEST(ReadPixels, ColourKeyMakesMatchingPixelsTransparent) {
  std::vector<PixelCase> cases = {
      {"grey 1-bit", with_trns(image_of(0, 1, 2, 1, {0, 1}), {0, 1}),
       pixels({{0, 0, 0, 255}, {255, 255, 255, 0}})},
      {"grey 2-bit", with_trns(image_of(0, 2, 4, 1, {0, 1, 2, 3}), {0, 2}),
       pixels({{0, 0, 0, 255}, {85, 85, 85, 255}, {170, 170, 170, 0},
               {255, 255, 255, 255}})},
      {"grey 4-bit", with_trns(image_of(0, 4, 3, 1, {5, 6, 4}), {0, 5}),
       pixels({{85, 85, 85, 0}, {102, 102, 102, 255}, {68, 68, 68, 255}})},
      {"grey 8-bit", with_trns(image_of(0, 8, 2, 1, {7, 8}), {0, 7}),
       pixels({{7, 7, 7, 0}, {8, 8, 8, 255}})},
      {"grey 16-bit: same high byte, other low byte stays opaque",
       with_trns(image_of(0, 16, 3, 1, {0x1234, 0x1235, 0x1200}), {0x12, 0x34}),
       pixels({{0x12, 0x12, 0x12, 0}, {0x12, 0x12, 0x12, 255},
               {0x12, 0x12, 0x12, 255}})},
      {"RGB 8", with_trns(image_of(2, 8, 3, 1, {1, 2, 3, 1, 2, 4, 3, 2, 1}), {0, 1, 0, 2, 0, 3}),
       pixels({{1, 2, 3, 0}, {1, 2, 4, 255}, {3, 2, 1, 255}})},
      {"RGB 16: same high bytes, other low byte stays opaque",
       with_trns(image_of(2, 16, 3, 1,
                      {0x1010, 0x2020, 0x3030, 0x1010, 0x2020, 0x3031, 0x10ff, 0x2020, 0x3030}),
             {0x10, 0x10, 0x20, 0x20, 0x30, 0x30}),
       pixels({{0x10, 0x20, 0x30, 0}, {0x10, 0x20, 0x30, 255}, {0x10, 0x20, 0x30, 255}})},
      // A key sample wider than the depth counts by its low bits, as libpng
      // expands it and so as viewers show it.
      {"grey 1-bit, key 3 counts as 1", with_trns(image_of(0, 1, 2, 1, {0, 1}), {0, 3}),
       pixels({{0, 0, 0, 255}, {255, 255, 255, 0}})},
      {"RGB 8, key red 0x101 counts as 1",
       with_trns(image_of(2, 8, 2, 1, {1, 2, 3, 2, 2, 3}), {1, 1, 0, 2, 0, 3}),
       pixels({{1, 2, 3, 0}, {2, 2, 3, 255}})},
  };
  expect_pixels(cases);
}

// Key samples wider than the bit depth, as Pillow writes them (255 for a
// 1-bit image): below 16 bits the key is masked to the depth, so exactly the
// pixel whose value is the key's low bits turns transparent. Every value of
// each depth is tried, and the reader agrees with the fixture's decoder.
TEST(ReadPixels, ColourKeyWiderThanTheDepthCountsByItsLowBits) {
  const std::vector<uint16_t> keys = {0x0000, 0x0001, 0x00ff, 0x0100, 0x0101,
                                      0x8003, 0x1234, 0xffff};
  for (int depth : {1, 2, 4, 8, 16}) {
    std::vector<uint16_t> values;
    if (depth < 16)
      for (uint32_t v = 0; v < (1u << depth); ++v) values.push_back(static_cast<uint16_t>(v));
    else
      values = {0x0000, 0x0001, 0x00ff, 0x0100, 0x0101, 0x8003, 0x1234, 0xffff, 0x3412};
    const uint32_t width = static_cast<uint32_t>(values.size());
    const uint32_t mask = (1u << depth) - 1;
    for (uint16_t key : keys) {
      SCOPED_TRACE("grey depth " + std::to_string(depth) + ", key " + std::to_string(key));
      fixture::Image image =
          with_trns(image_of(0, depth, width, 1, values),
                {static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)});
      ReadResult r = read_png(encode_png(image));
      ASSERT_EQ(r.status, RWPNG_OK) << r.err;
      EXPECT_EQ(r.rgba, fixture::to_rgba8(image))
          << first_difference(r.rgba, fixture::to_rgba8(image), width);
      for (uint32_t x = 0; x < width; ++x)
        EXPECT_EQ(r.rgba[4 * x + 3], values[x] == (key & mask) ? 0 : 255) << "value " << values[x];
    }
  }
  struct RgbCase {
    int depth;
    Bytes key;  // the tRNS payload
    std::vector<uint16_t> samples;
    Bytes want_alpha;
  };
  const std::vector<RgbCase> rgb = {
      {8, {0x01, 0x01, 0x00, 0x02, 0xff, 0x03}, {1, 2, 3, 1, 2, 4, 2, 2, 3}, {0, 255, 255}},
      {8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {255, 255, 255, 255, 255, 254}, {0, 255}},
      {16, {0x01, 0x01, 0x00, 0x02, 0xff, 0x03}, {0x101, 2, 0xff03, 1, 2, 3}, {0, 255}},
  };
  for (const RgbCase& c : rgb) {
    const uint32_t width = static_cast<uint32_t>(c.samples.size() / 3);
    SCOPED_TRACE("RGB depth " + std::to_string(c.depth) + ", " + std::to_string(width) + " pixels");
    fixture::Image image = with_trns(image_of(2, c.depth, width, 1, c.samples), c.key);
    ReadResult r = read_png(encode_png(image));
    ASSERT_EQ(r.status, RWPNG_OK) << r.err;
    EXPECT_EQ(r.rgba, fixture::to_rgba8(image))
        << first_difference(r.rgba, fixture::to_rgba8(image), width);
    Bytes alpha;
    for (uint32_t x = 0; x < width && 4 * x + 3 < r.rgba.size(); ++x) alpha.push_back(r.rgba[4 * x + 3]);
    EXPECT_EQ(alpha, c.want_alpha);
  }
}

TEST(ReadPixels, InterlacedGivesTheSamePixels) {
  struct Case {
    const char* name;
    fixture::Image image;
  };
  const uint32_t w = 9, h = 7;
  fixture::Image palette = image_of(3, 2, w, h, noise(w * h, 3));
  palette.plte = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  palette.trns = {0, 77};
  palette.has_trns = true;
  std::vector<Case> cases = {
      {"RGBA 8", image_of(6, 8, w, h, noise(w * h * 4, 255))},
      {"grey 1", image_of(0, 1, w, h, noise(w * h, 1))},
      {"grey+alpha 16", image_of(4, 16, w, h, noise(w * h * 2, 65535))},
      {"RGB 16 with key", with_trns(image_of(2, 16, w, h, noise(w * h * 3, 1)),
                                {0, 1, 0, 0, 0, 1})},
      {"palette 2 with tRNS", palette},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.image.interlaced = false;
    ReadResult plain = read_png(encode_png(c.image));
    c.image.interlaced = true;
    ReadResult adam7 = read_png(encode_png(c.image));
    ASSERT_EQ(plain.status, RWPNG_OK) << plain.err;
    ASSERT_EQ(adam7.status, RWPNG_OK) << adam7.err;
    EXPECT_EQ(plain.interlaced, 0);
    EXPECT_EQ(adam7.interlaced, 1);
    EXPECT_EQ(adam7.rgba, plain.rgba) << first_difference(adam7.rgba, plain.rgba, w);
    // And both agree with the independent decoder.
    EXPECT_EQ(plain.rgba, fixture::to_rgba8(c.image));
  }
}

TEST(ReadHeader, GammaComesFromGamaAndIsZeroWithout) {
  fixture::Image with_gamma = image_of(0, 8, 2, 1, {100, 200});
  with_gamma.gama = 45455;
  fixture::Image without = with_gamma;
  without.gama.reset();

  ReadResult first = read_png(encode_png(with_gamma));
  ASSERT_EQ(first.status, RWPNG_OK) << first.err;
  EXPECT_DOUBLE_EQ(first.gamma, 0.45455);
  // No gamma correction: the samples are the stored ones.
  EXPECT_EQ(first.rgba, pixels({{100, 100, 100, 255}, {200, 200, 200, 255}}));

  ReadResult second = read_png(encode_png(without));
  ASSERT_EQ(second.status, RWPNG_OK) << second.err;
  EXPECT_EQ(second.gamma, 0.0) << "left over from the previous file";
}

// ---------------------------------------------------------------------------
// Reading: failures.

Bytes sample_png() {
  fixture::Image image = image_of(6, 8, 32, 32, noise(32 * 32 * 4, 255));
  image.gama = 100000;
  return encode_png(image);
}

TEST(ReadFailure, NoSignatureGives21Silently) {
  Bytes png = sample_png();
  ASSERT_GT(png.size(), 8u);
  Bytes bad_last_byte = png;
  bad_last_byte[7] ^= 0xff;
  Bytes text_mode = png;  // CR LF turned into LF
  text_mode.erase(text_mode.begin() + 4);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"one byte", {137}},
      {"seven signature bytes", Bytes(kSignature.begin(), kSignature.end() - 1)},
      {"last signature byte wrong", bad_last_byte},
      {"text-mode damage", text_mode},
      {"not a PNG at all", Bytes(100, 'x')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ReadResult r = read_png(bytes);
    EXPECT_EQ(r.status, RWPNG_BAD_SIGNATURE);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ReadFailure, TruncatedFileGives25WithOneLine) {
  Bytes png = sample_png();
  const std::optional<ChunkPos> idat = find_chunk(png, "IDAT");
  const std::optional<ChunkPos> iend = find_chunk(png, "IEND");
  ASSERT_TRUE(idat && iend);
  ASSERT_GT(idat->length, 100u);
  const std::vector<std::pair<const char*, size_t>> cases = {
      {"signature only", 8},
      {"inside IHDR", 20},
      {"inside IDAT", idat->offset + 8 + idat->length / 2},
      {"after IDAT, before IEND", iend->offset},
      {"inside IEND", iend->offset + 6},
  };
  for (const auto& [name, length] : cases) {
    SCOPED_TRACE(name);
    ReadResult r = read_png(Bytes(png.begin(), png.begin() + length));
    EXPECT_EQ(r.status, RWPNG_READ_ERROR);
    expect_one_libpng_error(r.err);
  }
}

// The iCCP chunk of a profile libpng accepts.
Bytes profile_chunk() {
  Bytes iccp = {'x', 0, 0};
  Bytes deflated = zlib_compress(fixture::icc_profile(20000, 20000), 9);
  iccp.insert(iccp.end(), deflated.begin(), deflated.end());
  return fixture::chunk("iCCP", iccp);
}

// A profile after sRGB is checked by a reader of its own, under a guard of
// its own within the read's: the read's recovery point holds after it, so
// damage further on fails the read as any damage does.
TEST(ReadFailure, DamageAfterAProfileCheckedApartGives25WithOneLine) {
  Bytes chunks = fixture::chunk("sRGB", {0});
  const Bytes iccp = profile_chunk();
  chunks.insert(chunks.end(), iccp.begin(), iccp.end());
  Bytes png = fixture::insert_chunks(sample_png(), "IDAT", chunks);
  const std::optional<ChunkPos> idat = find_chunk(png, "IDAT");
  ASSERT_TRUE(idat.has_value());
  ReadResult whole = read_png(png);
  ASSERT_EQ(whole.status, RWPNG_OK) << whole.err;
  ASSERT_NE(record.colour.iccp, nullptr)
      << "the case needs the profile carried";
  ReadResult r = read_png(
      Bytes(png.begin(), png.begin() + idat->offset + 8 + idat->length / 2));
  EXPECT_EQ(r.status, RWPNG_READ_ERROR);
  expect_one_libpng_error(r.err);
  EXPECT_EQ(record.colour.iccp, nullptr);
}

TEST(ReadFailure, BadCrcOnCriticalChunkGives25) {
  fixture::Image image = palette_image(8, {0, 1}, {1, 2, 3, 4, 5, 6}, {}, false);
  image.gama = 45455;
  Bytes png = encode_png(image);
  for (const char* type : {"IHDR", "PLTE", "IDAT", "IEND"}) {
    SCOPED_TRACE(type);
    Bytes bad = png;
    const std::optional<ChunkPos> c = find_chunk(bad, type);
    ASSERT_TRUE(c.has_value());
    bad[c->offset + 8 + c->length] ^= 0x01;  // first CRC byte
    ReadResult r = read_png(bad);
    EXPECT_EQ(r.status, RWPNG_READ_ERROR);
    expect_one_libpng_error(r.err);
  }
}

// A damaged ancillary chunk is only a warning: skipped, and nothing shown.
TEST(ReadFailure, BadCrcOnAncillaryChunkIsSkippedQuietly) {
  fixture::Image image = image_of(0, 8, 1, 1, {42});
  image.gama = 45455;
  Bytes png = encode_png(image);
  const std::optional<ChunkPos> gama = find_chunk(png, "gAMA");
  ASSERT_TRUE(gama.has_value());
  png[gama->offset + 8 + gama->length] ^= 0x01;
  ReadResult r = read_png(png);
  ASSERT_EQ(r.status, RWPNG_OK);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.gamma, 0.0);
  EXPECT_EQ(r.rgba, pixels({{42, 42, 42, 255}}));
}

TEST(ReadFailure, BytesAfterIendAreNotRead) {
  Bytes png = encode_png(image_of(0, 8, 1, 1, {42}));
  png.insert(png.end(), 50, 0xee);
  ReadResult r = read_png(png);
  EXPECT_EQ(r.status, RWPNG_OK);
  EXPECT_EQ(r.err, "");
}

// AddressSanitizer notes a failed huge allocation on standard error.
std::string without_sanitizer_notes(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(at, end - at);
    if (!(line.rfind("==", 0) == 0 && line.find("Sanitizer") != std::string::npos))
      kept += line;
    at = end;
  }
  return kept;
}

// Declared sizes that cannot be held end cleanly: libpng refuses what is
// beyond its limits (25), and a buffer of terabytes cannot be allocated (24;
// 25 where the system hands out the address space and the data then runs
// out).
TEST(ReadFailure, HugeDeclaredDimensionsEndCleanly) {
  struct Case {
    uint32_t width, height;
    bool within_libpng_limits;
  };
  const std::vector<Case> cases = {
      {1000000, 1000000, true},
      {1000001, 1, false},
      {1, 1000001, false},
      {0x7fffffffu, 0x7fffffffu, false},
      {0x80000000u, 1, false},
      {0, 1, false},
      {1, 0, false},
  };
  const Bytes idat = fixture::chunk("IDAT", zlib_compress(Bytes(64, 0)));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    ReadResult r = read_png(png_of({fixture::ihdr_chunk(c.width, c.height, 8, 6), idat,
                                    fixture::chunk("IEND", {})}));
    r.err = without_sanitizer_notes(r.err);
    if (!c.within_libpng_limits) {
      EXPECT_EQ(r.status, RWPNG_READ_ERROR);
      expect_one_libpng_error(r.err);
    } else if (r.status == RWPNG_READ_NO_MEMORY) {
      EXPECT_EQ(r.err, "palmill readpng:  unable to allocate image data\n");
    } else {
      EXPECT_EQ(r.status, RWPNG_READ_ERROR);
      expect_one_libpng_error(r.err);
    }
  }
}

// ---------------------------------------------------------------------------
// Failing allocations: every allocation of a read, and of a write, fails
// once in turn. Each ends in its status with its one message (or none), and
// nothing leaks (the sanitizer build checks that).

TEST(AllocFailure, EveryAllocationOfARead) {
  fixture::Image image = palette_image(4, {0, 1, 2, 1, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {5}, true);
  image.interlaced = true;
  image.gama = 50000;
  const Bytes png = encode_png(image);

  allocator.reset_count();
  ReadResult clean = read_png(png);
  const long allocations = allocator.count();
  ASSERT_EQ(clean.status, RWPNG_OK) << clean.err;
  ASSERT_GT(allocations, 3);

  int silent_24 = 0, image_24 = 0, rows_24 = 0, libpng_25 = 0;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    allocator.fail_at(n);
    ReadResult r = read_png(png);
    allocator.fail_at(0);
    if (r.status == RWPNG_READ_NO_MEMORY && r.err.empty()) {
      ++silent_24;
    } else if (r.status == RWPNG_READ_NO_MEMORY &&
               r.err == "palmill readpng:  unable to allocate image data\n") {
      ++image_24;
    } else if (r.status == RWPNG_READ_NO_MEMORY &&
               r.err == "palmill readpng:  unable to allocate row pointers\n") {
      ++rows_24;
    } else if (r.status == RWPNG_READ_ERROR) {
      expect_one_libpng_error(r.err);
      ++libpng_25;
    } else {
      ADD_FAILURE() << "status " << r.status << ", stderr: " << r.err;
    }
  }
  EXPECT_GE(silent_24, 2);  // the read and the info structure
  EXPECT_EQ(image_24, 1);
  EXPECT_EQ(rows_24, 1);
  EXPECT_GE(libpng_25, 1);  // libpng's own buffers

  ReadResult again = read_png(png);
  EXPECT_EQ(again.status, RWPNG_OK);
  EXPECT_EQ(again.rgba, clean.rgba);
}

// A file with a colour profile: its buffer is one more allocation, whose
// failure fails the read silently with 24, like libpng's structures. A
// failure inside libpng's inflation of the profile makes libpng drop the
// profile and read on; then no profile is carried either.
TEST(AllocFailure, EveryAllocationOfAReadWithAProfile) {
  fixture::Image image = palette_image(4, {0, 1, 2, 1, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {5}, true);
  Bytes profile = fixture::icc_profile(20000, 20000);
  Bytes iccp = {'x', 0, 0};
  Bytes deflated = zlib_compress(profile, 9);
  iccp.insert(iccp.end(), deflated.begin(), deflated.end());
  const Bytes png = fixture::insert_chunks(encode_png(image), "PLTE", fixture::chunk("iCCP", iccp));

  allocator.reset_count();
  ReadResult clean = read_png(png);
  const long allocations = allocator.count();
  ASSERT_EQ(clean.status, RWPNG_OK) << clean.err;
  ASSERT_EQ(record.colour.iccp_length, iccp.size());
  rwpng_colour_release(&record.colour, &allocator);

  int silent_24 = 0, dropped = 0;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const long live = allocator.live();
    allocator.fail_at(n);
    ReadResult r = read_png(png);
    allocator.fail_at(0);
    if (r.status == RWPNG_READ_NO_MEMORY && r.err.empty()) {
      ++silent_24;
      EXPECT_EQ(record.colour.iccp, nullptr);
    } else if (r.status == RWPNG_OK) {
      EXPECT_EQ(record.colour.iccp, nullptr) << "a profile carried that libpng dropped";
      ++dropped;
    } else if (r.status != RWPNG_READ_NO_MEMORY && r.status != RWPNG_READ_ERROR) {
      ADD_FAILURE() << "status " << r.status << ", stderr: " << r.err;
    }
    rwpng_colour_release(&record.colour, &allocator);
    EXPECT_EQ(allocator.live(), live) << "a buffer of the failed read is left";
  }
  EXPECT_GE(silent_24, 3);  // the structures and the profile's buffer
  EXPECT_GE(dropped, 1);
}

// The colour chunks belong to one read: the next file starts without them,
// and a failed read leaves none.
TEST(ReadHeader, ColourChunksAreTheLastFilesOnly) {
  Bytes chunks = fixture::chunk("sRGB", {1});
  const Bytes cicp = fixture::chunk("cICP", {1, 13, 0, 1});
  chunks.insert(chunks.end(), cicp.begin(), cicp.end());
  const Bytes tagged = fixture::insert_chunks(
      encode_png(image_of(2, 8, 2, 1, {1, 2, 3, 4, 5, 6})), "IDAT", chunks);
  ReadResult first = read_png(tagged);
  ASSERT_EQ(first.status, RWPNG_OK) << first.err;
  EXPECT_TRUE(record.colour.srgb.present);
  EXPECT_EQ(record.colour.srgb.bytes[0], 1);
  EXPECT_TRUE(record.colour.cicp.present);

  ReadResult second = read_png(encode_png(image_of(2, 8, 2, 1, {1, 2, 3, 4, 5, 6})));
  ASSERT_EQ(second.status, RWPNG_OK) << second.err;
  EXPECT_FALSE(record.colour.srgb.present);
  EXPECT_FALSE(record.colour.cicp.present);

  read_png(tagged);
  Bytes truncated(tagged.begin(), tagged.end() - 20);
  ReadResult failed = read_png(truncated);
  ASSERT_EQ(failed.status, RWPNG_READ_ERROR);
  EXPECT_FALSE(record.colour.srgb.present);
}

// PNG allows a profile or sRGB: with both, the record holds the profile,
// whichever came first, and no sRGB.
TEST(ReadHeader, AProfileTakesThePlaceOfSrgb) {
  const Bytes srgb = fixture::chunk("sRGB", {0});
  const Bytes iccp = profile_chunk();
  for (bool srgb_first : {true, false}) {
    SCOPED_TRACE(srgb_first ? "sRGB first" : "iCCP first");
    Bytes chunks = srgb_first ? srgb : iccp;
    const Bytes& second = srgb_first ? iccp : srgb;
    chunks.insert(chunks.end(), second.begin(), second.end());
    ReadResult r =
        read_png(fixture::insert_chunks(sample_png(), "IDAT", chunks));
    ASSERT_EQ(r.status, RWPNG_OK) << r.err;
    EXPECT_EQ(record.colour.iccp_length, iccp.size() - 12);
    EXPECT_FALSE(record.colour.srgb.present);
  }
  rwpng_colour_release(&record.colour, &allocator);
}

// The image the writer tests write: indices, palette and transparency.
struct IndexImage {
  uint32_t width = 0, height = 0;
  int sample_depth = 8;
  int num_palette = 0, num_trans = 0;
  double gamma = 0;
  std::vector<uint8_t> indices;  // width * height
};

IndexImage index_image(uint32_t width, uint32_t height, int num_palette,
                       int num_trans, double gamma) {
  IndexImage image{width, height, 8, num_palette, num_trans, gamma, {}};
  for (uint16_t v : noise(size_t{width} * height, static_cast<uint16_t>(num_palette - 1), 7))
    image.indices.push_back(static_cast<uint8_t>(v));
  return image;
}

void fill_record(const IndexImage& image, bool interlaced) {
  record.width = image.width;
  record.height = image.height;
  record.sample_depth = image.sample_depth;
  record.interlaced = interlaced ? 1 : 0;
  record.num_palette = image.num_palette;
  record.num_trans = image.num_trans;
  record.gamma = image.gamma;
  for (int k = 0; k < 256; ++k) {
    record.palette[k] = {static_cast<png_byte>(k), static_cast<png_byte>(255 - k),
                         static_cast<png_byte>(k * 7)};
    record.trans[k] = static_cast<png_byte>(k * 3);
  }
}

struct WriteResult {
  int status = -1;  // the first failure, or 0
  std::string err;
  Bytes file;
};

enum class WritePath { kRows, kAllRows };

// Writes `image` the way the per-file run does: init, then row by row and
// close, or all rows at once. Stops at the first failure, but then still
// calls the operations that follow, which must find no writer.
WriteResult write_png(const IndexImage& image, WritePath path, FILE* out,
                      bool interlaced) {
  WriteResult w;
  fill_record(image, interlaced);
  std::vector<png_bytep> rows(image.height);
  std::vector<uint8_t> indices = image.indices;
  for (uint32_t y = 0; y < image.height; ++y)
    rows[y] = indices.data() + size_t{y} * image.width;

  StderrCapture capture;
  capture.start();
  int status = rwpng_write_image_init(out, &record);
  int init_status = status;
  if (status == RWPNG_OK) {
    if (path == WritePath::kRows) {
      for (uint32_t y = 0; y < image.height; ++y) {
        record.indexed_data = rows[y];
        int s = rwpng_write_one_row(&record);
        EXPECT_EQ(s, record.retval);
        if (status == RWPNG_OK) status = s;
      }
      int s = rwpng_write_close(&record);
      EXPECT_EQ(s, record.retval);
      if (status == RWPNG_OK) status = s;
      else EXPECT_EQ(s, RWPNG_OK) << "a close after a failed row found a writer";
    } else {
      record.row_pointers = rows.data();
      status = rwpng_write_all_rows(&record);
      EXPECT_EQ(status, record.retval);
      record.row_pointers = nullptr;
    }
  }
  w.err = capture.finish();
  w.status = status;
  record.indexed_data = nullptr;
  EXPECT_EQ(record.jmpbuf_armed, 0);
  if (init_status == RWPNG_OK) {
    EXPECT_EQ(record.png_ptr, nullptr);
    EXPECT_EQ(record.info_ptr, nullptr);
  }
  return w;
}

WriteResult write_to_memory(const IndexImage& image, WritePath path,
                            bool interlaced) {
  FILE* out = tmpfile();
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return {};
  WriteResult w = write_png(image, path, out, interlaced);
  w.file = stream_contents(out);
  fclose(out);
  return w;
}

TEST(AllocFailure, EveryAllocationOfAWrite) {
  const IndexImage image = index_image(40, 30, 16, 4, 0.45455);
  for (WritePath path : {WritePath::kRows, WritePath::kAllRows}) {
    const bool all_rows = path == WritePath::kAllRows;
    SCOPED_TRACE(all_rows ? "whole image" : "row by row");
    allocator.reset_count();
    WriteResult clean = write_to_memory(image, path, all_rows);
    const long allocations = allocator.count();
    ASSERT_EQ(clean.status, RWPNG_OK) << clean.err;
    ASSERT_GT(allocations, 2);

    const int rows_status = all_rows ? RWPNG_WRITE_ALL_ERROR : RWPNG_WRITE_ROW_ERROR;
    int silent_34 = 0, init_35 = 0, rows_failed = 0;
    for (long n = 1; n <= allocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      allocator.fail_at(n);
      WriteResult w = write_to_memory(image, path, all_rows);
      allocator.fail_at(0);
      if (w.status == RWPNG_WRITE_NO_MEMORY) {
        EXPECT_EQ(w.err, "");
        ++silent_34;
      } else if (w.status == RWPNG_WRITE_INIT_ERROR) {
        expect_one_libpng_error(w.err);
        ++init_35;
      } else if (w.status == rows_status) {
        expect_one_libpng_error(w.err);
        ++rows_failed;
      } else {
        ADD_FAILURE() << "status " << w.status << ", stderr: " << w.err;
      }
    }
    EXPECT_GE(silent_34, 2);  // the write and the info structure
    EXPECT_GE(init_35 + rows_failed, 1);
  }
}

// ---------------------------------------------------------------------------
// Writing: what reaches the file.

// Chunk types in order, a run of IDATs counted once.
std::vector<std::string> chunk_sequence(const fixture::Image& decoded) {
  std::vector<std::string> types;
  for (const std::string& t : decoded.chunk_order)
    if (types.empty() || t != "IDAT" || types.back() != "IDAT") types.push_back(t);
  return types;
}

TEST(Write, IndicesPaletteAndTransparencyRoundTrip) {
  struct Case {
    const char* name;
    IndexImage image;
    WritePath path;
    bool interlaced;
  };
  IndexImage packed = index_image(13, 5, 4, 2, 0);
  packed.sample_depth = 2;
  const std::vector<Case> cases = {
      {"no tRNS, no gamma", index_image(17, 9, 4, 0, 0), WritePath::kRows, false},
      {"3 tRNS entries, gamma", index_image(17, 9, 40, 3, 0.45455), WritePath::kRows, false},
      {"all entries in tRNS, interlaced", index_image(31, 19, 256, 256, 0),
       WritePath::kAllRows, true},
      {"one entry", index_image(3, 2, 1, 1, 1.0), WritePath::kRows, false},
      {"2-bit indices are packed", packed, WritePath::kRows, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult w = write_to_memory(c.image, c.path, c.interlaced);
    ASSERT_EQ(w.status, RWPNG_OK) << w.err;
    EXPECT_EQ(w.err, "");
    std::string why;
    std::optional<fixture::Image> d = fixture::decode(w.file, &why);
    ASSERT_TRUE(d.has_value()) << why;

    EXPECT_EQ(d->width, c.image.width);
    EXPECT_EQ(d->height, c.image.height);
    EXPECT_EQ(d->colour_type, 3);
    EXPECT_EQ(d->bit_depth, c.image.sample_depth);
    EXPECT_EQ(d->interlaced, c.interlaced);
    EXPECT_EQ(std::vector<uint16_t>(c.image.indices.begin(), c.image.indices.end()),
              d->samples);

    Bytes plte;
    for (int k = 0; k < c.image.num_palette; ++k)
      plte.insert(plte.end(), {record.palette[k].red, record.palette[k].green,
                               record.palette[k].blue});
    EXPECT_EQ(d->plte, plte);
    EXPECT_EQ(d->has_trns, c.image.num_trans > 0);
    EXPECT_EQ(d->trns, Bytes(record.trans, record.trans + c.image.num_trans));
    if (c.image.gamma > 0) {
      ASSERT_TRUE(d->gama.has_value());
      EXPECT_EQ(*d->gama, static_cast<uint32_t>(c.image.gamma * 100000 + 0.5));
    } else {
      EXPECT_FALSE(d->gama.has_value());
    }

    std::vector<std::string> order = {"IHDR"};
    if (c.image.gamma > 0) order.push_back("gAMA");
    order.push_back("PLTE");
    if (c.image.num_trans > 0) order.push_back("tRNS");
    order.insert(order.end(), {"IDAT", "IEND"});
    EXPECT_EQ(chunk_sequence(*d), order);

    // The zlib header's level field says 3 ("maximum compression") only
    // for levels 7 to 9.
    const std::optional<ChunkPos> idat = find_chunk(w.file, "IDAT");
    ASSERT_TRUE(idat && idat->length >= 2);
    EXPECT_EQ(w.file[idat->offset + 9] >> 6, 3) << "not compressed at level 9";
  }
}

TEST(Write, RowPathAndWholeImagePathGiveTheSameImage) {
  const IndexImage image = index_image(23, 17, 200, 10, 0);
  WriteResult rows = write_to_memory(image, WritePath::kRows, false);
  WriteResult all = write_to_memory(image, WritePath::kAllRows, true);
  WriteResult all_plain = write_to_memory(image, WritePath::kAllRows, false);
  ASSERT_EQ(rows.status, RWPNG_OK) << rows.err;
  ASSERT_EQ(all.status, RWPNG_OK) << all.err;
  ASSERT_EQ(all_plain.status, RWPNG_OK) << all_plain.err;
  // Same settings, same bytes, whichever way the rows are handed over.
  EXPECT_EQ(rows.file, all_plain.file);

  std::optional<fixture::Image> a = fixture::decode(rows.file);
  std::optional<fixture::Image> b = fixture::decode(all.file);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(a->interlaced);
  EXPECT_TRUE(b->interlaced);
  EXPECT_EQ(a->samples, b->samples);
  EXPECT_EQ(fixture::to_rgba8(*a), fixture::to_rgba8(*b));

  // The reader gets back what was written.
  ReadResult back = read_png(all.file);
  ASSERT_EQ(back.status, RWPNG_OK) << back.err;
  EXPECT_EQ(back.rgba, fixture::to_rgba8(*a));
}

TEST(WriteFailure, BadHeaderValuesGive35) {
  struct Case {
    const char* name;
    uint32_t width;
    int sample_depth, num_palette;
  };
  const std::vector<Case> cases = {
      {"width 0", 0, 8, 4},
      {"bit depth 3", 4, 3, 4},
      {"bit depth 16", 4, 16, 4},
      {"no palette entries", 4, 8, 0},
      {"257 palette entries", 4, 8, 257},
      {"5 entries at depth 2", 4, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexImage image = index_image(4, 4, 4, 0, 0);
    image.width = c.width;
    image.sample_depth = c.sample_depth;
    image.num_palette = c.num_palette;
    WriteResult w = write_to_memory(image, WritePath::kRows, false);
    EXPECT_EQ(w.status, RWPNG_WRITE_INIT_ERROR);
    expect_one_libpng_error(w.err);
    EXPECT_EQ(record.png_ptr, nullptr);
    EXPECT_EQ(record.info_ptr, nullptr);
  }
}

TEST(WriteFailure, OperationsWithoutAWriterDoNothing) {
  record.png_ptr = nullptr;
  record.info_ptr = nullptr;
  StderrCapture capture;
  capture.start();
  record.retval = -1;
  EXPECT_EQ(rwpng_write_one_row(&record), RWPNG_OK);
  EXPECT_EQ(record.retval, RWPNG_OK);
  record.retval = -1;
  EXPECT_EQ(rwpng_write_all_rows(&record), RWPNG_OK);
  EXPECT_EQ(record.retval, RWPNG_OK);
  record.retval = -1;
  EXPECT_EQ(rwpng_write_close(&record), RWPNG_OK);
  EXPECT_EQ(record.retval, RWPNG_OK);
  EXPECT_EQ(capture.finish(), "");
}

// A full disk. libpng writes through fwrite, so a buffered stream takes the
// bytes and the failure surfaces only when the stream's buffer is written
// out: inside the writer once more than a buffer's worth is written, or at
// the caller's own flush, which the caller must therefore check.
TEST(WriteFailure, FullDiskGivesOneLineAndTheOperationsStatus) {
  struct Case {
    const char* name;
    int buffering;        // _IONBF or _IOFBF
    WritePath path;
    IndexImage image;
    int status;           // of the writer
    bool flush_fails;     // the error is still in the stream's buffer
  };
  // Incompressible rows, so that IDAT data leaves libpng while rows are
  // still being written.
  const IndexImage big = index_image(256, 256, 256, 0, 0);
  const IndexImage small = index_image(4, 4, 4, 0, 0);
  const std::vector<Case> cases = {
      {"unbuffered: the header fails", _IONBF, WritePath::kRows, small,
       RWPNG_WRITE_INIT_ERROR, false},
      {"buffered, row by row", _IOFBF, WritePath::kRows, big, RWPNG_WRITE_ROW_ERROR, false},
      {"buffered, whole image", _IOFBF, WritePath::kAllRows, big, RWPNG_WRITE_ALL_ERROR,
       false},
      {"buffered, small: only the flush fails", _IOFBF, WritePath::kRows, small, RWPNG_OK,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* out = fopen("/dev/full", "wb");
    if (out == nullptr) GTEST_SKIP() << "/dev/full is not available";
    // A buffer that holds the header chunks but not the image data.
    static char buffer[4096];
    ASSERT_EQ(setvbuf(out, c.buffering == _IONBF ? nullptr : buffer, c.buffering,
                      sizeof buffer), 0);
    record.error_errno = EBADF;  // left from an earlier file
    WriteResult w = write_png(c.image, c.path, out, false);
    EXPECT_EQ(w.status, c.status);
    if (c.status == RWPNG_OK) {
      EXPECT_EQ(w.err, "");
      EXPECT_EQ(record.error_errno, 0);
    } else {
      EXPECT_EQ(w.err, "rwpng libpng error: Write Error\n");
      // The disk's reason, kept at the failure, before the line was printed.
      EXPECT_EQ(record.error_errno, ENOSPC) << strerror(record.error_errno);
    }
    EXPECT_EQ(fflush(out) == EOF, c.flush_fails);
    fclose(out);
  }
}

// ---------------------------------------------------------------------------
// The error callback without a place to return to.

// The structure stays reachable from the record, so the leak checker of the
// dying child does not count it.
TEST(ErrorCallbackDeathTest, NoRecordEndsTheProcessWith99) {
  EXPECT_EXIT(
      {
        record.png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                                nullptr, nullptr);
        rwpng_error_callback(static_cast<png_structp>(record.png_ptr), "boom");
      },
      testing::ExitedWithCode(99),
      "^rwpng libpng error: boom\n"
      "rwpng severe error:  jmpbuf not recoverable; terminating\\.\n$");
}

// Inside a caller's run the same error goes to the caller's fatal point
// after the same two lines; the run then ends the file (see run.h).
TEST(ErrorCallback, UnarmedRecoveryPointJumpsToTheArmedFatalPoint) {
  record.jmpbuf_armed = 0;
  png_structp png_ptr =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &record, nullptr, nullptr);
  ASSERT_NE(png_ptr, nullptr);
  testing::internal::CaptureStderr();
  volatile bool jumped = false;
  if (setjmp(record.fatal_point) == 0) {
    record.fatal_armed = 1;
    rwpng_error_callback(png_ptr, "late");
  } else {
    jumped = true;
  }
  record.fatal_armed = 0;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rwpng libpng error: late\n"
            "rwpng severe error:  jmpbuf not recoverable; terminating.\n");
  EXPECT_TRUE(jumped);
  png_destroy_read_struct(&png_ptr, nullptr, nullptr);
}

TEST(ErrorCallbackDeathTest, UnarmedRecoveryPointEndsTheProcessWith99) {
  EXPECT_EXIT(
      {
        record.jmpbuf_armed = 0;
        record.png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, &record,
                                                nullptr, nullptr);
        rwpng_error_callback(static_cast<png_structp>(record.png_ptr), "late");
      },
      testing::ExitedWithCode(99),
      "^rwpng libpng error: late\n"
      "rwpng severe error:  jmpbuf not recoverable; terminating\\.\n$");
}

// ---------------------------------------------------------------------------
// Conformance with suites nobody here wrote, checked against the test
// decoder.

bool is_corrupt_name(const std::string& name) { return name[0] == 'x'; }

// An sRGB chunk makes libpng report the sRGB gamma, 45455, whatever gAMA
// says; otherwise the gamma is the gAMA value.
double expected_gamma(const fixture::Image& image) {
  const std::vector<std::string>& order = image.chunk_order;
  if (std::find(order.begin(), order.end(), "sRGB") != order.end()) return 0.45455;
  return image.gama ? *image.gama / 100000.0 : 0.0;
}

void expect_reads_like_the_fixture(const std::string& path) {
  SCOPED_TRACE(path);
  const Bytes bytes = fixture::read_file(path);
  ASSERT_FALSE(bytes.empty());
  std::string why;
  std::optional<fixture::Image> want = fixture::decode(bytes, &why);
  ASSERT_TRUE(want.has_value()) << "the test decoder refuses it: " << why;

  ReadResult r = read_png(bytes);
  ASSERT_EQ(r.status, RWPNG_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.width, want->width);
  EXPECT_EQ(r.height, want->height);
  EXPECT_EQ(r.interlaced, want->interlaced ? 1 : 0);
  EXPECT_NEAR(r.gamma, expected_gamma(*want), 1e-9);
  const Bytes rgba = fixture::to_rgba8(*want);
  EXPECT_TRUE(r.rgba == rgba) << first_difference(r.rgba, rgba, r.width);
}

int read_every_png(const std::string& dir, bool corrupt) {
  int files = 0;
  for (const std::string& name : testenv::list_dir(dir, ".png")) {
    if (is_corrupt_name(name) != corrupt) continue;
    ++files;
    if (!corrupt) {
      expect_reads_like_the_fixture(dir + "/" + name);
      continue;
    }
    SCOPED_TRACE(name);
    ReadResult r = read_png(fixture::read_file(dir + "/" + name));
    EXPECT_TRUE(r.status == RWPNG_BAD_SIGNATURE || r.status == RWPNG_READ_ERROR)
        << "status " << r.status;
    if (r.status == RWPNG_BAD_SIGNATURE) EXPECT_EQ(r.err, "");
    else expect_one_libpng_error(r.err);
  }
  return files;
}

TEST(Conformance, PngSuiteValidFiles) {
  REQUIRE_SHARED(dir, "testdata/pngsuite");
  // 161 test images and the suite's logo, a 256x256 RGB image.
  EXPECT_EQ(read_every_png(dir, false), 162);
}

TEST(Conformance, PngSuiteCorruptFiles) {
  REQUIRE_SHARED(dir, "testdata/pngsuite");
  EXPECT_EQ(read_every_png(dir, true), 14);
}

TEST(Conformance, LibpngTestImages) {
  REQUIRE_SHARED(top, "testdata/libpng-testpngs");
  int files = 0;
  for (const char* sub : {"", "/contrib-pngsuite", "/contrib-pngsuite/interlaced", "/png-3"})
    files += read_every_png(top + sub, false);
  EXPECT_EQ(files, 106 + 51 + 9 + 1);
}

// libpng's fuzzer finds. Several declare chunks of about 1 GiB in a small
// file, which the read must get past without allocating for them, failing
// when the data runs out. Each file is a test of its own.
const char* const kCrashers[] = {
    "bad_iCCP.png",           "badadler.png",
    "badcrc.png",             "empty_ancillary_chunks.png",
    "huge_IDAT.png",          "huge_bKGD_chunk.png",
    "huge_cHRM_chunk.png",    "huge_eXIf_chunk.png",
    "huge_gAMA_chunk.png",    "huge_hIST_chunk.png",
    "huge_iCCP_chunk.png",    "huge_iTXt_chunk.png",
    "huge_juNK_unsafe_to_copy.png", "huge_juNk_safe_to_copy.png",
    "huge_pCAL_chunk.png",    "huge_pHYs_chunk.png",
    "huge_sCAL_chunk.png",    "huge_sPLT_chunk.png",
    "huge_sRGB_chunk.png",    "huge_sTER_chunk.png",
    "huge_tEXt_chunk.png",    "huge_tIME_chunk.png",
    "huge_zTXt_chunk.png",
};

class LibpngCrasher : public testing::TestWithParam<const char*> {};

TEST_P(LibpngCrasher, FailsCleanly) {
  REQUIRE_SHARED(dir, "testdata/libpng-testpngs/crashers");
  const std::string name = GetParam();
  const Bytes bytes = fixture::read_file(dir + "/" + name);
  ASSERT_FALSE(bytes.empty());
  ReadResult r = read_png(bytes);
  if (name == "empty_ancillary_chunks.png") {
    // Zero-length ancillary chunks are benign to libpng: it skips them with
    // a warning and decodes the image.
    EXPECT_EQ(r.status, RWPNG_OK);
    EXPECT_EQ(r.err, "");
    return;
  }
  EXPECT_EQ(r.status, RWPNG_READ_ERROR);
  expect_one_libpng_error(r.err);
}

INSTANTIATE_TEST_SUITE_P(
    Conformance, LibpngCrasher, testing::ValuesIn(kCrashers),
    [](const testing::TestParamInfo<const char*>& info) {
      std::string name = info.param;
      name.resize(name.size() - 4);  // ".png"
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(Conformance, EveryCrasherIsListed) {
  REQUIRE_SHARED(dir, "testdata/libpng-testpngs/crashers");
  EXPECT_EQ(testenv::list_dir(dir, ".png"),
            std::vector<std::string>(std::begin(kCrashers), std::end(kCrashers)));
}

// Indices beyond the palette: libpng decodes them as opaque black (see
// ReadPixels above); here only that nothing goes wrong and that the valid
// indices still read as their entries.
TEST(Conformance, LibpngBadPalettes) {
  REQUIRE_SHARED(dir, "testdata/libpng-testpngs/badpal");
  int files = 0;
  for (const std::string& name : testenv::list_dir(dir, ".png")) {
    SCOPED_TRACE(name);
    ++files;
    const Bytes bytes = fixture::read_file(dir + "/" + name);
    ReadResult r = read_png(bytes);
    ASSERT_EQ(r.status, RWPNG_OK) << r.err;
    EXPECT_EQ(r.err, "");
    std::optional<fixture::Image> image = fixture::decode(bytes);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(r.rgba.size(), size_t{image->width} * image->height * 4);
    const size_t entries = image->plte.size() / 3;
    for (size_t i = 0; i < image->samples.size(); ++i) {
      const size_t index = image->samples[i];
      const uint8_t* got = &r.rgba[4 * i];
      if (index < entries) {
        EXPECT_EQ(Bytes(got, got + 3), Bytes(&image->plte[3 * index], &image->plte[3 * index] + 3))
            << "pixel " << i;
      } else {
        EXPECT_EQ(Bytes(got, got + 4), Bytes({0, 0, 0, 255})) << "pixel " << i;
      }
    }
  }
  EXPECT_EQ(files, 9);
}

}  // namespace
