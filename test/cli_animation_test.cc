// SPDX-License-Identifier: MIT
//
// Animated PNGs through the programs: every frame comes back, under one
// palette made from the run of all frames' pixels exactly as a still image
// of those pixels gets it; damaged animations fail and leave nothing;
// hostile ones stay within the memory bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fixture::Animation;
using fixture::Frame;
using fixture::Image;
using fixture::Layout;
using fixture::RawChunk;

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes its left operand by value, so a chain such as `srgb + chrm + cicp` appends to a temporary
// and leaves the named vectors as they were.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame of `layout`'s type at (x, y) with pixels from `pixel`.
Frame frame_at(const Layout& layout, uint32_t x, uint32_t y, uint8_t dispose,
               uint8_t blend,
               const std::function<fixture::Pixel(uint32_t, uint32_t)>& pixel) {
  Frame f;
  f.x_offset = x;
  f.y_offset = y;
  f.dispose_op = dispose;
  f.blend_op = blend;
  // The delay follows the offsets, so frames placed differently carry different delays, and a
  // control written to the wrong frame shows up in expect_same_controls. A frame at (1, 2) gets
  // 4/100, one at (1, 0) gets 4/0. The zero denominator is legal in APNG and has to come back as
  // zero, not as a normalised value.
  f.delay_num = static_cast<uint16_t>(3 + x);
  f.delay_den = static_cast<uint16_t>(y == 0 ? 0 : 100);
  f.image = fixture::make_image(layout, pixel);
  return f;
}

// Only the size changes. Colour type, bit depth and interlacing stay those of the canvas, because
// the frames of one APNG share them.
Layout sized(Layout layout, uint32_t width, uint32_t height) {
  layout.width = width;
  layout.height = height;
  return layout;
}

// A pixel of a few colours for any colour type: `k` picks one of eight.
fixture::Pixel few(const Layout& layout, int k) {
  // Largest sample at this depth: 1 for 1 bit, 255 for 8, 65535 for 16. The shift is done in
  // unsigned int, so depth 16 does not overflow before the cast.
  const uint16_t top = static_cast<uint16_t>((1u << layout.bit_depth) - 1);
  // Four evenly spaced levels, multiplied before dividing so that small depths keep what levels
  // they can. At 8 bits k = 0..3 gives 0, 85, 170, 255; at 2 bits 0, 1, 2, 3; at 1 bit 0, 0, 0, 1.
  const uint16_t v = static_cast<uint16_t>(top * (k % 4) / 3);
  switch (layout.colour_type) {
    // Grey has no second channel to vary, so k and k + 4 give the same pixel and at most four
    // colours result.
    case 0: return {v, 0, 0, 0};
    case 2: return {v, static_cast<uint16_t>(top - v), static_cast<uint16_t>(k & 1 ? top : 0), 0};
    // The sample is a palette index here. The modulo keeps it below 2^bit_depth, the number of
    // entries every_op puts in PLTE.
    case 3: return {static_cast<uint16_t>(k % (top + 1)), 0, 0, 0};
    case 4: return {v, static_cast<uint16_t>(k < 4 ? top : top / 3), 0, 0};
    default:
      // Alpha takes three levels: clear for k = 0 and 1, half for 2 to 4, opaque for 5 to 7. At 8
      // bits k = 1 gives {85, 170, 255, 0}, a clear pixel that still carries a colour.
      return {v, static_cast<uint16_t>(top - v), static_cast<uint16_t>(k & 1 ? top : 0),
              static_cast<uint16_t>(k < 2 ? 0 : k < 5 ? top / 2 : top)};
  }
}

// An animation of `layout`'s canvas: the default image, then frames of
// every dispose and blend op, smaller than the canvas and placed inside it.
Animation every_op(const Layout& layout, bool default_is_frame,
                   const std::function<fixture::Pixel(int frame, uint32_t, uint32_t)>& pixel) {
  // Frame numbers passed to `pixel` count the default image as 0 and the six placed frames as 1 to
  // 6, whether or not the default image is itself a frame. The animation thus has seven frames in
  // the one case and six in the other.
  Animation a;
  a.default_is_frame = default_is_frame;
  a.num_plays = 3;
  a.default_image = fixture::make_image(
      layout, [&](uint32_t x, uint32_t y) { return pixel(0, x, y); });
  // One entry for each index the depth allows. The casts wrap modulo 256, so entry 7 has red 280 -
  // 256 = 24; the red values still differ over the 16 entries of a 4-bit palette.
  if (layout.colour_type == 3) {
    for (int i = 0; i < (1 << layout.bit_depth); ++i)
      a.default_image.plte.insert(a.default_image.plte.end(),
                                  {uint8_t(40 * i), uint8_t(255 - 30 * i), uint8_t(i & 1 ? 200 : 10)});
  }
  // Frame 0 is a placeholder when the default image is a frame: its pixels are in default_image,
  // and its own image stays empty. Code that walks the frames' pixels or sizes therefore starts at
  // frame 1 in that case.
  if (default_is_frame) a.frames.push_back(Frame{});
  int n = 1;
  // Three dispose ops times two blend ops, with n running from 1 to 6 alongside.
  for (uint8_t dispose = 0; dispose < 3; ++dispose)
    for (uint8_t blend = 0; blend < 2; ++blend, ++n) {
      // Each frame gives up at least as much size as its offset takes, so it stays on the canvas:
      // width shrinks by n while x is at most 1, and height shrinks by 2 or 4 where y is 2. On a
      // 16x12 canvas n = 2 is 14x8 at (0, 2) and n = 3 is 13x12 at (1, 0). The canvas must be
      // wider than 6 and higher than 4, or the unsigned sizes reach zero or wrap.
      uint32_t w = layout.width - n, h = layout.height - 2 * (n % 3);
      a.frames.push_back(frame_at(sized(layout, w, h), n % 2, n % 3 == 0 ? 0 : 2, dispose,
                                  blend, [&, n](uint32_t x, uint32_t y) { return pixel(n, x, y); }));
    }
  return a;
}

// One generated input. `make` is called again by each test that wants the animation, so no test
// sees another's changes.
struct Case {
  // Serves as the googletest parameter name and as a file name in the browser test, so it must be
  // unique and hold only letters, digits and underscores.
  std::string name;
  std::function<Animation()> make;
  bool few_colours;  // kept exactly: every frame decodes back to its input
};

// googletest finds this by argument-dependent lookup and names the case in its messages instead of
// dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Animation few_colour_case(Layout layout, bool default_is_frame) {
  return every_op(layout, default_is_frame, [layout](int frame, uint32_t x, uint32_t y) {
    // Adding the frame number shifts the pattern by one step per frame, so equal positions differ
    // between neighbouring frames and a mix-up of frames is noticed. Pixel (4, 1) is colour 3 in
    // frame 0 and colour 4 in frame 1.
    return few(layout, static_cast<int>((x / 2 + y + frame) % 8));
  });
}

Animation noise_case(Layout layout) {
  return every_op(layout, true, [](int frame, uint32_t x, uint32_t y) {
    // A fixed hash of position and frame: unsigned arithmetic wraps by definition, so the noise is
    // the same on every platform and in every run. The samples taken from it are at most 255,
    // which suits the 8-bit layouts this is called with.
    uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ (frame * 97u);
    v = v * 1103515245u + 12345u;
    // Odd frames are fully opaque and even ones have noisy alpha, so the run mixes both kinds of
    // frame.
    return fixture::Pixel{uint16_t(v >> 24), uint16_t((v >> 16) & 255), uint16_t((v >> 8) & 255),
                          uint16_t(frame % 2 ? 255 : (v & 255))};
  });
}

// An opaque default image and frames whose pixels are fully transparent
// or opaque: the levels of the run are those of every frame together.
Animation later_levels_case(Layout layout) {
  return every_op(layout, true, [](int frame, uint32_t x, uint32_t y) {
    uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ (frame * 97u);
    v = v * 1103515245u + 12345u;
    // Frame 0 is opaque throughout; in later frames one diagonal in three is clear. In frame 1
    // pixel (2, 0) sums to 3 and gets alpha 0, while (1, 0) sums to 2 and gets 255. A program that
    // took its alpha levels from the default image alone would miss level 0.
    uint16_t alpha = frame == 0 || (x + y + frame) % 3 != 0 ? 255 : 0;
    return fixture::Pixel{uint16_t(v >> 24), uint16_t((v >> 16) & 255), uint16_t((v >> 8) & 255),
                          alpha};
  });
}

const std::vector<Case>& cases() {
  // Built on first use and shared by the parameterised suite and the browser test, so a case added
  // here runs in both.
  static const std::vector<Case> all = {
      {"rgba_every_op", [] { return few_colour_case({16, 12, 6, false, 8}, true); }, true},
      {"hidden_default_image", [] { return few_colour_case({16, 12, 6, false, 8}, false); }, true},
      {"interlaced", [] { return few_colour_case({13, 11, 6, true, 8}, true); }, true},
      {"rgba_16_bit", [] { return few_colour_case({12, 10, 6, false, 16}, true); }, true},
      {"rgb_16_bit_interlaced", [] { return few_colour_case({12, 10, 2, true, 16}, false); }, true},
      {"palette_4_bit", [] {
         Animation a = few_colour_case({14, 9, 3, false, 4}, true);
         // tRNS covers the first four palette entries only; PNG counts the remaining ones as
         // opaque. The pattern uses indices 0 to 7, so clear, partly transparent and opaque
         // entries all occur.
         a.default_image = fixture::with_trns(a.default_image, {0, 128, 255, 64});
         return a;
       }, true},
      {"grey_2_bit", [] { return few_colour_case({15, 9, 0, false, 2}, true); }, true},
      {"grey_alpha", [] { return few_colour_case({12, 9, 4, false, 8}, false); }, true},
      {"grey_colour_key", [] {
         Animation a = few_colour_case({12, 9, 0, false, 8}, true);
         // A grey key is two bytes, high byte first, even at 8 bits. few() gives 85 for k = 1 and
         // k = 5, so the key does match pixels.
         a.default_image = fixture::with_trns(a.default_image, {0, 85});  // key 85
         return a;
       }, true},
      {"rgb_colour_key_16_bit", [] {
         Layout layout{12, 9, 2, false, 16};
         Animation a = few_colour_case(layout, true);
         // At 16 bits this is {0x5555, 0xAAAA, 0xFFFF}. It is written below as three big-endian
         // pairs, and a pixel is transparent only if all three samples match in full.
         fixture::Pixel key = few(layout, 1);  // one of the colours
         a.default_image = fixture::with_trns(
             a.default_image, {uint8_t(key[0] >> 8), uint8_t(key[0]), uint8_t(key[1] >> 8),
                               uint8_t(key[1]), uint8_t(key[2] >> 8), uint8_t(key[2])});
         return a;
       }, true},
      {"tiny_fdat_chunks", [] {
         Animation a = few_colour_case({16, 12, 6, false, 8}, true);
         // Spreads each frame's compressed data over many fdAT chunks, each with its own sequence
         // number, so the reader has to join them before inflating.
         a.fdat_chunk_size = 5;
         return a;
       }, true},
      // Frames of 1-bit rows stored, not compressed: their data is as large
      // as the rows (a partly filled last byte each), which a frame may hold.
      {"grey_1_bit_stored", [] {
         Animation a = few_colour_case({10, 120, 0, false, 1}, true);
         a.fdat_zlib_level = 0;
         return a;
       }, true},
      {"many_colours", [] { return noise_case({40, 30, 6, false, 8}); }, false},
      {"many_colours_interlaced", [] { return noise_case({33, 21, 6, true, 8}); }, false},
      {"alpha_levels_of_later_frames", [] { return later_levels_case({30, 24, 6, false, 8}); },
       false},
  };
  return all;
}

class Animations : public testenv::InScratchDir<testing::TestWithParam<Case>> {};

// The frame controls, sequence numbers aside.
void expect_same_controls(const Animation& in, const Animation& out) {
  // A fatal assertion leaves only this helper, and the calling test goes on. The count has to
  // match before the loop below may index both vectors with k.
  ASSERT_EQ(out.frames.size(), in.frames.size());
  EXPECT_EQ(out.default_is_frame, in.default_is_frame);
  EXPECT_EQ(out.num_plays, in.num_plays);
  for (size_t k = 0; k < in.frames.size(); ++k) {
    const Frame &a = in.frames[k], &b = out.frames[k];
    EXPECT_EQ(b.x_offset, a.x_offset) << "frame " << k;
    EXPECT_EQ(b.y_offset, a.y_offset) << "frame " << k;
    EXPECT_EQ(b.delay_num, a.delay_num) << "frame " << k;
    EXPECT_EQ(b.delay_den, a.delay_den) << "frame " << k;
    EXPECT_EQ(b.dispose_op, a.dispose_op) << "frame " << k;
    EXPECT_EQ(b.blend_op, a.blend_op) << "frame " << k;
    // Frame 0 is skipped when it is the default image: every_op and three_frames leave its Frame a
    // placeholder, and its size is that of default_image.
    if (k > 0 || !in.default_is_frame) {
      EXPECT_EQ(b.image.width, a.image.width) << "frame " << k;
      EXPECT_EQ(b.image.height, a.image.height) << "frame " << k;
    }
  }
}

// The palette chunks and the index stream of every frame in run order.
struct Quantized {
  Bytes plte, trns;
  std::vector<uint16_t> indices;
};

Quantized quantized_animation(const Animation& out) {
  // The default image opens the run even when it is hidden, because its pixels are quantized under
  // the same palette as the frames'.
  Quantized q{out.default_image.plte, out.default_image.trns, out.default_image.samples};
  // Where the default image is frame 0 its samples are already in, so the walk starts at frame 1
  // to count them once.
  for (size_t k = out.default_is_frame ? 1 : 0; k < out.frames.size(); ++k)
    q.indices.insert(q.indices.end(), out.frames[k].image.samples.begin(),
                     out.frames[k].image.samples.end());
  return q;
}

// The still image of the run acts as the reference: the test builds it from the input, quantizes
// it with the same program, and compares palette and indices with those of the animation. The
// bytes of this first output then serve as the reference for tonaq-mt and for the pipe.
TEST_P(Animations, EveryFrameComesBackUnderThePaletteOfTheWholeRun) {
  const Animation input = GetParam().make();
  fixture::write_file(at("in.png"), fixture::encode_animation(input));
  testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-d", dir_, at("in.png")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without -v a successful run has to be silent.
  EXPECT_EQ(r.err, "");
  const Bytes output = fixture::read_file(at("in-kv8.png"));
  std::string why;
  std::optional<Animation> out = fixture::decode_animation(output, &why);
  ASSERT_TRUE(out) << why;
  EXPECT_EQ(out->default_image.colour_type, 3);
  expect_same_controls(input, *out);

  // The same palette and indices as a still image of the run's pixels.
  const Bytes run = fixture::run_rgba8(input);
  // image_of takes 16-bit samples, so each 8-bit value is widened, not scaled.
  std::vector<uint16_t> samples(run.begin(), run.end());
  // Four bytes, RGBA, make a pixel. For rgba_every_op the run is 192 pixels of default image plus
  // 150, 112, 156, 120, 88 and 120 of the frames, 938 in all.
  const uint32_t pixels = static_cast<uint32_t>(run.size() / 4);
  // Laid out as a single row, so the still image presents its pixels in exactly the order of the
  // run. Any other shape would need a width that divides the total.
  write_png("run.png", fixture::image_of(6, 8, pixels, 1, samples));
  testenv::Result still = testenv::run(testenv::tonaq_bin(), {"-d", dir_, at("run.png")});
  ASSERT_EQ(still.exit_code, 0) << still.err;
  std::optional<Image> still_out = fixture::decode(fixture::read_file(at("run-kv8.png")));
  ASSERT_TRUE(still_out);
  Quantized q = quantized_animation(*out);
  EXPECT_EQ(q.plte, still_out->plte);
  EXPECT_EQ(q.trns, still_out->trns);
  EXPECT_EQ(q.indices, still_out->samples);
  // Every alpha of the palette is one that some pixel of the run has.
  std::set<uint8_t> levels;
  // Alpha is the last byte of each pixel, hence the start at 3 and the step of 4.
  for (size_t i = 3; i < run.size(); i += 4) levels.insert(run[i]);
  // tRNS may be shorter than PLTE, and entries past its end are opaque. Filling with 255 first
  // gives each entry its real alpha.
  std::vector<uint8_t> alphas(q.plte.size() / 3, 255);
  std::copy(q.trns.begin(), q.trns.end(), alphas.begin());
  for (uint8_t alpha : alphas) EXPECT_TRUE(levels.count(alpha)) << "alpha " << int(alpha);

  if (GetParam().few_colours) {
    // Eight or fewer colours fit in the palette, so nothing may be lost. The run compares the
    // frames' own pixels, the composed canvases also the effect of offsets, dispose and blend ops.
    EXPECT_EQ(fixture::run_rgba8(*out), run);
    EXPECT_EQ(fixture::compose(*out), fixture::compose(input));
  }

  // tonaq-mt and filter mode write the same bytes.
  fixture::write_file(at("copy.png"), fixture::encode_animation(input));
  testenv::Result mt = testenv::run(testenv::tonaq_mt_bin(), {"-d", dir_, at("copy.png")});
  ASSERT_EQ(mt.exit_code, 0) << mt.err;
  EXPECT_EQ(fixture::read_file(at("copy-kv8.png")), output);
  // With no file arguments the program reads standard input and writes the PNG to standard output.
  testenv::RunOptions filter;
  filter.stdin_file = at("in.png");
  testenv::Result piped = testenv::run(testenv::tonaq_bin(), {}, filter);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(as_bytes(piped.out), output);
}

INSTANTIATE_TEST_SUITE_P(Generated, Animations, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- Damaged animations ----

// A small animation whose chunks the damaged cases edit: IHDR, acTL,
// fcTL 0, IDAT, then fcTL 1, fdAT 2, fcTL 3, fdAT 4, IEND.
Animation three_frames() {
  Layout layout{8, 6, 6, false, 8};
  Animation a;
  a.default_image = fixture::make_image(layout, [&](uint32_t x, uint32_t y) { return few(layout, (x + y) % 8); });
  a.frames.push_back(Frame{});
  // Frames 1 and 2 are 4x3 at (1, 1) and (2, 2) on the 8x6 canvas. The damaged cases rely on these
  // sizes: moving frame 1 to x = 5 makes it end at 9, one past the edge.
  for (int k = 1; k < 3; ++k)
    a.frames.push_back(frame_at(sized(layout, 4, 3), k, k, 0, 0,
                                [&, k](uint32_t x, uint32_t) { return few(layout, (x + k) % 8); }));
  return a;
}

// Encodes afresh at each call, so an edit never reaches another case.
std::vector<RawChunk> three_frame_chunks() {
  return fixture::split_chunks(fixture::encode_animation(three_frames()));
}

// The same file with its frame control and frame data chunks taken out.
std::vector<RawChunk> without_frame_chunks(const std::vector<RawChunk>& c) {
  // An acTL would stay in, so callers that want a plain still image take it out first.
  std::vector<RawChunk> still;
  for (const RawChunk& k : c)
    if (k.type != "fcTL" && k.type != "fdAT") still.push_back(k);
  return still;
}

// `nth` counts from 0 and goes down only on chunks of the right type, since && skips the decrement
// for others. Asking for "fcTL" with nth = 1 passes over frame 0's control and returns frame 1's.
size_t find_chunk(const std::vector<RawChunk>& c, const std::string& type, int nth = 0) {
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i].type == type && nth-- == 0) return i;
  // Throwing makes a case that edits a chunk the file lacks fail outright, where an index past the
  // end would read out of bounds.
  throw std::runtime_error("no such chunk");
}

void put_u32_at(Bytes& b, size_t at, uint32_t v) {
  // PNG integers are big-endian. The caller has to see that four bytes exist from `at` on.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Sequence numbers 0, 1, 2, ... again after an edit that moved chunks.
void renumber(std::vector<RawChunk>& c) {
  // fcTL and fdAT share one sequence, kept in the first four bytes of both. Cases that move chunks
  // call this so that the order itself is what is wrong, not the numbering. The frame count in
  // acTL is left alone and has to be changed separately.
  uint32_t n = 0;
  for (RawChunk& chunk : c)
    if (chunk.type == "fcTL" || chunk.type == "fdAT") put_u32_at(chunk.data, 0, n++);
}

struct Damage {
  std::string name;
  std::function<Bytes()> make;
  // Compared up to the end of the line, so it must be the whole message and not just its
  // beginning.
  std::string reason;  // after "  error:  animation: "
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

Bytes edited(const std::function<void(std::vector<RawChunk>&)>& edit) {
  std::vector<RawChunk> c = three_frame_chunks();
  edit(c);
  return fixture::join_chunks(c);
}

const std::vector<Damage>& damages() {
  // The edits address fields by offset: in acTL the frame count is at 0; in fcTL the width is at
  // 4, x at 12, y at 16, dispose_op at 24 and blend_op at 25, of 26 bytes. The y of 0xfffffffe is
  // chosen because adding the height of 3 wraps to 1 in 32 bits, so a check by plain 32-bit sum
  // would let the frame through.
  static const std::vector<Damage> all = {
      {"sequence_gap", [] { return edited([](auto& c) { put_u32_at(c[find_chunk(c, "fdAT")].data, 0, 7); }); },
       "sequence number 7 where 2 was due"},
      {"sequence_repeat", [] { return edited([](auto& c) { put_u32_at(c[find_chunk(c, "fcTL", 2)].data, 0, 2); }); },
       "sequence number 2 where 3 was due"},
      {"more_frames_declared", [] { return edited([](auto& c) { put_u32_at(c[find_chunk(c, "acTL")].data, 0, 4); }); },
       "acTL declares 4 frames, the file holds 3"},
      {"fewer_frames_declared", [] { return edited([](auto& c) { put_u32_at(c[find_chunk(c, "acTL")].data, 0, 1); }); },
       "acTL declares 1 frame, the file holds 3"},
      {"no_frame_declared", [] { return edited([](auto& c) { put_u32_at(c[find_chunk(c, "acTL")].data, 0, 0); }); },
       "acTL declares no frame"},
      {"frame_beyond_the_right_edge", [] { return edited([](auto& c) { put_u32_at(c[find_chunk(c, "fcTL", 1)].data, 12, 5); }); },
       "frame 1 lies outside the canvas"},
      {"frame_beyond_the_bottom", [] { return edited([](auto& c) { put_u32_at(c[find_chunk(c, "fcTL", 2)].data, 16, 0xfffffffe); }); },
       "frame 2 lies outside the canvas"},
      {"frame_of_no_width", [] { return edited([](auto& c) { put_u32_at(c[find_chunk(c, "fcTL", 1)].data, 4, 0); }); },
       "frame 1 lies outside the canvas"},
      {"default_frame_not_the_canvas", [] { return edited([](auto& c) { put_u32_at(c[find_chunk(c, "fcTL")].data, 4, 7); }); },
       "frame 0 is the default image but not the whole canvas"},
      {"default_frame_offset", [] { return edited([](auto& c) {
         Bytes& d = c[find_chunk(c, "fcTL")].data;
         // Width 7 at x = 1 ends at 8, inside the canvas, so the bounds check alone does not
         // object. Only the rule that a default-image frame covers the whole canvas does.
         put_u32_at(d, 4, 7), put_u32_at(d, 12, 1); }); },
       "frame 0 is the default image but not the whole canvas"},
      {"dispose_op_3", [] { return edited([](auto& c) { c[find_chunk(c, "fcTL", 1)].data[24] = 3; }); },
       "frame 1 has dispose_op 3"},
      {"blend_op_2", [] { return edited([](auto& c) { c[find_chunk(c, "fcTL", 2)].data[25] = 2; }); },
       "frame 2 has blend_op 2"},
      {"fdat_before_its_fctl", [] { return edited([](auto& c) {
         size_t f = find_chunk(c, "fcTL", 1);
         // The data of frame 1 now comes while frame 0's control is the latest one.
         std::swap(c[f], c[f + 1]);
         renumber(c); }); },
       "fdAT chunk before its frame's fcTL"},
      {"fdat_before_the_image_data", [] { return edited([](auto& c) {
         // Copies the chunk and leaves the original in place, so frame 1 still has its data and
         // only the early copy is wrong.
         RawChunk d = c[find_chunk(c, "fdAT")];
         c.insert(c.begin() + find_chunk(c, "IDAT"), d);
         renumber(c); }); },
       "fdAT chunk before the image data"},
      {"frame_without_data", [] { return edited([](auto& c) {
         // The three fcTL chunks remain, so the count in acTL still agrees and the missing data is
         // the only fault.
         c.erase(c.begin() + find_chunk(c, "fdAT"));
         renumber(c); }); },
       "frame 1 has no data"},
      {"last_frame_without_data", [] { return edited([](auto& c) {
         // No further fcTL follows the last frame, so its lack of data can be noticed only when
         // the file ends.
         c.erase(c.begin() + find_chunk(c, "fdAT", 1));
         renumber(c); }); },
       "frame 2 has no data"},
      {"two_fctl_before_the_image", [] { return edited([](auto& c) {
         c.insert(c.begin() + find_chunk(c, "fcTL"), c[find_chunk(c, "fcTL")]);
         // Four fcTL chunks are in the file now. Declaring four keeps the frame count from being
         // the fault.
         put_u32_at(c[find_chunk(c, "acTL")].data, 0, 4);
         renumber(c); }); },
       "two fcTL chunks before the image data"},
      {"short_fctl_before_actl", [] { return edited([](auto& c) {
         size_t a = find_chunk(c, "acTL");
         std::swap(c[a], c[a + 1]);
         // After the swap c[a] is frame 0's fcTL, now ahead of acTL and one byte short. Its length
         // has to be checked although nothing has yet said that the file is an animation.
         c[a].data.resize(25); }); },
       "fcTL chunk of 25 bytes"},
      {"two_fctl_before_actl", [] { return edited([](auto& c) {
         size_t a = find_chunk(c, "acTL");
         RawChunk actl = c[a];
         c.erase(c.begin() + a);
         // With acTL gone, c[a] is frame 0's fcTL. Inserting its copy and then acTL two places
         // further on gives fcTL, fcTL, acTL, IDAT.
         c.insert(c.begin() + a, c[a]);
         put_u32_at(actl.data, 0, 4);
         c.insert(c.begin() + a + 2, actl);
         renumber(c); }); },
       "two fcTL chunks before the image data"},
      {"second_actl", [] { return edited([](auto& c) {
         c.insert(c.begin() + find_chunk(c, "fcTL"), c[find_chunk(c, "acTL")]); }); },
       "second acTL chunk"},
      {"short_fctl", [] { return edited([](auto& c) { c[find_chunk(c, "fcTL", 1)].data.resize(25); }); },
       "fcTL chunk of 25 bytes"},
      {"long_fctl", [] { return edited([](auto& c) { c[find_chunk(c, "fcTL", 1)].data.resize(27); }); },
       "fcTL chunk of 27 bytes"},
      {"short_fdat", [] { return edited([](auto& c) { c[find_chunk(c, "fdAT")].data.resize(3); }); },
       "fdAT chunk of 3 bytes"},
      {"image_data_after_frames", [] { return edited([](auto& c) {
         // IDAT has no sequence number, so the numbering stays right without a renumber.
         c.insert(c.begin() + find_chunk(c, "fdAT") + 1, c[find_chunk(c, "IDAT")]); }); },
       "image data after the frames began"},
      {"frame_data_corrupt", [] { return edited([](auto& c) {
         Bytes& d = c[find_chunk(c, "fdAT")].data;
         // The first six bytes are the sequence number and the two-byte zlib header. Leaving them
         // intact puts the damage in the compressed data itself.
         for (size_t i = 6; i < d.size(); ++i) d[i] ^= 0x5a; }); },
       "frame 1 cannot be decoded"},
      {"frame_data_truncated", [] { return edited([](auto& c) {
         Bytes& d = c[find_chunk(c, "fdAT", 1)].data;
         // Keeps the four-byte sequence number and the first half of the compressed data.
         d.resize(4 + (d.size() - 4) / 2); }); },
       "frame 2 cannot be decoded"},
      {"frame_data_beyond_its_size", [] { return edited([](auto& c) {
         // The stream stays whole and zeros follow it. A 4x3 RGBA frame needs only 3 rows of 1 +
         // 16 bytes, 51 before compression, against 4996 bytes here.
         c[find_chunk(c, "fdAT")].data.resize(5000, 0); }); },
       "frame 1 holds more data than its size needs"},
      {"fctl_bad_crc", [] {
         Bytes b = fixture::join_chunks(three_frame_chunks());
         // The CRC of the second fcTL: after its 26 bytes.
         std::vector<RawChunk> c = three_frame_chunks();
         // Starts past the eight-byte PNG signature. Each chunk passed adds its data and 12 bytes
         // for length, type and CRC.
         size_t pos = 8;
         for (size_t i = 0; i < find_chunk(c, "fcTL", 1); ++i) pos += 12 + c[i].data.size();
         // Past the length and type, 8 bytes, and the data, 26, lies the first CRC byte. The flip
         // is made in the joined file, so the chunk's contents stay right and only the CRC
         // disagrees.
         b[pos + 8 + 26] ^= 1;
         return b; },
       "fcTL chunk has a bad CRC"},
  };
  return all;
}

class DamagedAnimations : public testenv::InScratchDir<testing::TestWithParam<Damage>> {};

TEST_P(DamagedAnimations, FailTheFileSayWhyAndTheBatchGoesOn) {
  fixture::write_file(at("bad.png"), GetParam().make());
  fixture::write_file(at("good.png"), fixture::encode_animation(three_frames()));
  for (const std::string& program : {testenv::tonaq_bin(), testenv::tonaq_mt_bin()}) {
    // The damaged file comes first, so the good one is converted only if the batch survives the
    // error.
    testenv::Result r = testenv::run(program, {"bad.png", "good.png"}, here());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("  error:  animation: " + GetParam().reason + "\n"), std::string::npos)
        << r.err;
    // The exact listing shows that the good file was converted and that neither an output nor a
    // temporary of the bad one stays behind.
    EXPECT_EQ(files(), (std::vector<std::string>{"bad.png", "good-kv8.png", "good.png"}));
    // The second program must write this file itself for the listing to match again.
    std::remove(at("good-kv8.png").c_str());
  }
  // In place, the input stays as it was.
  const Bytes before = fixture::read_file(at("bad.png"));
  // With the extension set to .png the output name equals the input name, and -f permits the
  // overwrite, so a failure after opening the output would cost the user the original.
  testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-f", "-e", ".png", "bad.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(fixture::read_file(at("bad.png")), before);
  // And through a pipe: nothing on standard output.
  testenv::RunOptions filter;
  filter.stdin_file = at("bad.png");
  testenv::Result piped = testenv::run(testenv::tonaq_bin(), {}, filter);
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.out, "");
}

INSTANTIATE_TEST_SUITE_P(Edited, DamagedAnimations, testing::ValuesIn(damages()),
                         [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

// ---- Chunk order ----

// fcTL may come before acTL, both before the image data (browsers play such
// files): the same animation, and the same output, as in the usual order.
TEST(AnimationOrder, FctlBeforeActlIsTheSameAnimation) {
  std::string dir = testenv::make_temp_dir();
  std::vector<RawChunk> c = three_frame_chunks();
  fixture::write_file(dir + "/usual.png", fixture::join_chunks(c));
  const size_t actl = find_chunk(c, "acTL");
  // The swap below tests chunk order only if these two are neighbours.
  ASSERT_EQ(c[actl + 1].type, "fcTL");
  std::swap(c[actl], c[actl + 1]);
  fixture::write_file(dir + "/fctl-first.png", fixture::join_chunks(c));
  testenv::RunOptions options;
  options.cwd = dir;
  testenv::Result r = testenv::run(testenv::tonaq_bin(),
                                   {"usual.png", "fctl-first.png"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Bytes output = fixture::read_file(dir + "/fctl-first-kv8.png");
  EXPECT_EQ(output, fixture::read_file(dir + "/usual-kv8.png"));
  std::optional<Animation> out = fixture::decode_animation(output);
  ASSERT_TRUE(out);
  expect_same_controls(three_frames(), *out);
}

// ---- Chunks that make no animation ----

class NotAnimated : public testenv::InScratchDir<> {
 protected:
  // Runs tonaq on `with` and on `without` and expects the same still output.
  void expect_same_output(const Bytes& with, const Bytes& without) {
    fixture::write_file(at("with.png"), with);
    fixture::write_file(at("without.png"), without);
    // Only this run is verbose: an animated file is announced as "animation of N frames", so the
    // absence of that word below shows that the file was taken as a still. The messages go to
    // standard error and do not touch the output.
    testenv::Result a = testenv::run(testenv::tonaq_bin(), {"-v", "with.png"}, here());
    testenv::Result b = testenv::run(testenv::tonaq_bin(), {"without.png"}, here());
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(a.err.find("animation"), std::string::npos) << a.err;
    const Bytes out = fixture::read_file(at("with-kv8.png"));
    EXPECT_EQ(out, fixture::read_file(at("without-kv8.png")));
    for (const RawChunk& c : fixture::split_chunks(out)) EXPECT_NE(c.type, "acTL");
  }
};

TEST_F(NotAnimated, AnActlAfterTheImageDataMakesAStillImage) {
  std::vector<RawChunk> c = three_frame_chunks();
  RawChunk actl = c[find_chunk(c, "acTL")];
  c.erase(c.begin() + find_chunk(c, "acTL"));
  // Taken while the acTL is out of `c`, so the reference holds no animation chunk at all. The acTL
  // goes back into `c` afterwards.
  const std::vector<RawChunk> still = without_frame_chunks(c);
  c.insert(c.begin() + find_chunk(c, "IDAT") + 1, actl);
  expect_same_output(fixture::join_chunks(c), fixture::join_chunks(still));
}

TEST_F(NotAnimated, FrameChunksWithoutActlAreIgnored) {
  std::vector<RawChunk> c = three_frame_chunks();
  c.erase(c.begin() + find_chunk(c, "acTL"));
  const std::vector<RawChunk> still = without_frame_chunks(c);
  expect_same_output(fixture::join_chunks(c), fixture::join_chunks(still));
}

// libpng decides about chunks before IHDR, as it always did: it ignores an
// acTL there, and the file is a still image.
TEST_F(NotAnimated, AnActlBeforeTheHeaderIsLeftToLibpng) {
  std::vector<RawChunk> c = three_frame_chunks();
  RawChunk actl = c[find_chunk(c, "acTL")];
  c.erase(c.begin() + find_chunk(c, "acTL"));
  const std::vector<RawChunk> still = without_frame_chunks(c);
  // Position 0 of the list is directly after the PNG signature, ahead of IHDR.
  c.insert(c.begin(), actl);
  expect_same_output(fixture::join_chunks(c), fixture::join_chunks(still));
}

// ---- Colour chunks and invisible pixels ----

// An animated output says what its input said about its colours, before
// acTL and PLTE, as a still output does.
TEST(AnimationColour, ColourChunksComeThroughBeforeTheAnimation) {
  std::string dir = testenv::make_temp_dir();
  const Bytes srgb = fixture::chunk("sRGB", {1});
  const Bytes cicp = fixture::chunk("cICP", {12, 13, 0, 1});
  // cHRM is eight 32-bit big-endian numbers, 32 bytes in all.
  const Bytes chrm = fixture::chunk("cHRM", [] {
    Bytes b;
    for (uint32_t v : {31270u, 32900u, 68000u, 32000u, 26500u, 69000u, 15000u, 6000u})
      for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  }());
  Bytes input = fixture::insert_chunks(fixture::encode_animation(three_frames()), "acTL",
                                       srgb + chrm + cicp);
  fixture::write_file(dir + "/tagged.png", input);
  testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-d", dir, dir + "/tagged.png"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Bytes output = fixture::read_file(dir + "/tagged-kv8.png");
  std::vector<std::string> order;
  for (const RawChunk& c : fixture::split_chunks(output)) order.push_back(c.type);
  // Gives the first chunk of the type, or order.size() if there is none. An absent chunk would
  // compare as last, which is why presence is asserted before order.
  auto position = [&](const std::string& type) {
    return std::find(order.begin(), order.end(), type) - order.begin();
  };
  for (const char* type : {"sRGB", "cHRM", "cICP"}) {
    SCOPED_TRACE(type);
    ASSERT_LT(position(type), static_cast<long>(order.size()));
    EXPECT_LT(position(type), position("acTL"));
    EXPECT_LT(position(type), position("PLTE"));
  }
  std::optional<Animation> out = fixture::decode_animation(output);
  ASSERT_TRUE(out);
  // The three frames use eight colours, so the pixels must come back exactly, with the colour
  // chunks neither applied to them nor disturbing them.
  EXPECT_EQ(fixture::run_rgba8(*out), fixture::run_rgba8(three_frames()));
}

// Frames of many colours whose transparent pixels carry random colours:
// none of those pixels comes back visible, in any frame, when the palette
// has a fully transparent entry.
TEST(AnimationColour, InvisiblePixelsStayInvisibleInEveryFrame) {
  std::string dir = testenv::make_temp_dir();
  // The default image is hidden here but still belongs to the run, so its pixels are checked too.
  Animation input = every_op({24, 20, 6, false, 8}, false, [](int frame, uint32_t x, uint32_t y) {
    uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ (frame * 2246822519u);
    v = v * 1103515245u + 12345u;
    // About a third of the pixels are clear and the others have alpha 128 to 255. Nothing lies
    // between, so a clear pixel mapped to another entry would become plainly visible.
    uint16_t alpha = (v >> 7) % 3 == 0 ? 0 : uint16_t(128 + (v & 127));
    return fixture::Pixel{uint16_t(v >> 24), uint16_t((v >> 16) & 255), uint16_t((v >> 8) & 255), alpha};
  });
  fixture::write_file(dir + "/sprite.png", fixture::encode_animation(input));
  const Bytes run = fixture::run_rgba8(input);
  for (const std::string& program : {testenv::tonaq_bin(), testenv::tonaq_mt_bin()}) {
    for (const char* colours : {"16", "64", "256"}) {
      SCOPED_TRACE(program + " -n " + colours);
      testenv::RunOptions filter;
      filter.stdin_file = dir + "/sprite.png";
      testenv::Result r = testenv::run(program, {"-n", colours}, filter);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::optional<Animation> out = fixture::decode_animation(as_bytes(r.out));
      ASSERT_TRUE(out);
      Quantized q = quantized_animation(*out);
      std::vector<uint8_t> alpha(q.plte.size() / 3, 255);
      std::copy(q.trns.begin(), q.trns.end(), alpha.begin());
      // The promise holds only for a palette with a fully clear entry, so its presence is asserted
      // first.
      ASSERT_NE(std::find(alpha.begin(), alpha.end(), 0), alpha.end()) << "no clear entry";
      // One index for four bytes of the run: index i and the alpha at 4 * i + 3 belong to the same
      // pixel.
      ASSERT_EQ(q.indices.size() * 4, run.size());
      size_t invisible = 0;
      for (size_t i = 0; i < q.indices.size(); ++i) {
        if (run[4 * i + 3] != 0) continue;
        ++invisible;
        ASSERT_EQ(alpha[q.indices[i]], 0) << "pixel " << i << " of the run";
      }
      // Keeps the loop from passing without having tested anything. The run has 2690 pixels, of
      // which about 900 are expected to be clear.
      EXPECT_GT(invisible, 500u);
    }
  }
}

// ---- Messages ----

TEST(AnimationMessages, VerboseSaysHowManyFramesBeforeTraining) {
  std::string dir = testenv::make_temp_dir();
  fixture::write_file(dir + "/few.png", fixture::encode_animation(three_frames()));
  fixture::write_file(dir + "/many.png",
                      fixture::encode_animation(noise_case({20, 16, 6, false, 8})));
  Animation one = three_frames();
  // Leaves frame 0, the default image, as the only frame: still an animation, and its message must
  // use the singular.
  one.frames.resize(1);
  fixture::write_file(dir + "/one.png", fixture::encode_animation(one));
  testenv::RunOptions options;
  options.cwd = dir;
  testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-v", "few.png", "many.png", "one.png"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With eight colours there is nothing to learn, so the frame count is followed by the
  // few-colours message. The noisy file goes on to training instead, and its seven frames are the
  // default image and the six of every_op.
  EXPECT_NE(r.err.find("  quantizing: few.png \n  animation of 3 frames\n  image has only"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  quantizing: many.png \n  animation of 7 frames\nbeginning 1D learning"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  quantizing: one.png \n  animation of 1 frame\n"), std::string::npos)
      << r.err;
}

// ---- A real client ----

// Headless Chromium decodes every frame of the outputs with WebCodecs'
// ImageDecoder to what the test decoder composes from them.
TEST(AnimationInABrowser, ImageDecoderShowsEveryFrameAsComposed) {
  std::string dir = testenv::make_temp_dir();
  // The script receives the directory and then the case names; the loop below appends each name
  // once its files are written.
  std::vector<std::string> args = {testenv::source_dir() + "/test/browser/apng_frames.py", dir};
  for (const Case& c : cases()) {
    fixture::write_file(dir + "/" + c.name + "-in.png", fixture::encode_animation(c.make()));
    testenv::Result r = testenv::run(testenv::tonaq_bin(), {c.name + "-in.png"}, [&] {
      testenv::RunOptions o;
      o.cwd = dir;
      return o;
    }());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The browser side gets the output as NAME.png beside NAME.frames, the canvases the test
    // decoder composed, joined in frame order.
    std::rename((dir + "/" + c.name + "-in-kv8.png").c_str(), (dir + "/" + c.name + ".png").c_str());
    std::optional<Animation> out = fixture::decode_animation(fixture::read_file(dir + "/" + c.name + ".png"));
    ASSERT_TRUE(out) << c.name;
    Bytes frames;
    for (const Bytes& shown : fixture::compose(*out)) frames.insert(frames.end(), shown.begin(), shown.end());
    fixture::write_file(dir + "/" + c.name + ".frames", frames);
    args.push_back(c.name);
  }
  // Checked only after the loop, so the conversions and the test decoder have run for every case
  // even where Python is missing. NOTFOUND is the ending CMake gives to a failed search.
  if (std::string(TONAQ_PYTHON3).empty() || std::string(TONAQ_PYTHON3).ends_with("NOTFOUND"))
    GTEST_SKIP() << "python3 not found";
  testenv::Result r = testenv::run(TONAQ_PYTHON3, args);
  std::cout << r.out;
  // The script reports by exit code 77 that it could not run; its standard error then becomes the
  // reason for the skip. Any other nonzero code is a failure.
  if (r.exit_code == 77) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- The corpus animations ----

TEST(CorpusAnimations, ComeBackAnimatedWithAllTheirFrames) {
  struct Expected {
    const char* path;
    // 0 means that the number is not checked here; the output must still have as many frames as
    // the input.
    size_t frames;
    bool default_is_frame;
  };
  for (const Expected& e : {Expected{"corpus/odd/imagepng-apng-basic_f20-rgba.png", 20, true},
                            Expected{"corpus/odd/pillow-apng-mode_16bit-rgba16.png", 0, false}}) {
    REQUIRE_SHARED(path, e.path);
    std::string why;
    std::optional<Animation> input = fixture::decode_animation(fixture::read_file(path), &why);
    ASSERT_TRUE(input) << path << ": " << why;
    if (e.frames) {
      EXPECT_EQ(input->frames.size(), e.frames);
    }
    EXPECT_EQ(input->default_is_frame, e.default_is_frame);

    // A new directory for each file, so the single entry found in it is the output and its name
    // need not be worked out.
    std::string dir = testenv::make_temp_dir();
    testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-d", dir, path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> made = testenv::list_dir(dir);
    ASSERT_EQ(made.size(), 1u);
    const Bytes output = fixture::read_file(dir + "/" + made[0]);
    std::optional<Animation> out = fixture::decode_animation(output, &why);
    ASSERT_TRUE(out) << why;
    expect_same_controls(*input, *out);
    // What a viewer shows stays close to the input, frame after frame.
    std::vector<Bytes> shown_in = fixture::compose(*input), shown_out = fixture::compose(*out);
    ASSERT_EQ(shown_out.size(), shown_in.size());
    for (size_t k = 0; k < shown_in.size(); ++k) {
      double total = 0;
      for (size_t i = 0; i < shown_in[k].size(); ++i)
        total += std::abs(int(shown_in[k][i]) - int(shown_out[k][i]));
      // The mean absolute difference per channel byte, alpha included, must stay under 6 of 255.
      // It is taken for each frame by itself, so one bad frame cannot hide among good ones.
      EXPECT_LT(total / shown_in[k].size(), 6.0) << path << " frame " << k;
    }
    std::cout << "  " << e.path << ": " << fixture::read_file(path).size() << " -> "
              << output.size() << " bytes, " << out->frames.size() << " frames\n";
  }
}

}  // namespace
