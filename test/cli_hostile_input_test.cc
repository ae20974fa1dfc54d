// SPDX-License-Identifier: MIT
// Inputs built to exhaust the reader: chunks that declare far more data than
// the file holds, compressed text and colour profiles that inflate a
// thousandfold, and a header that declares more pixels than memory allows.
// Whatever the input, a run's peak memory stays within 5 * W * H + 64 MiB,
// W x H from the file's header: the RGBA pixels, the index image of an
// interlaced output, and a fixed allowance for everything else.
//
// Each run is measured by the peak_memory helper, so that the peak is that
// run's alone. Times are printed for the record, never asserted.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t memory_bound(uint64_t width, uint64_t height) {
  return 5 * width * height + (uint64_t{64} << 20);
}

struct Measured {
  int exit_code = -1;  // as testenv::run reports it
  int signal = 0;      // the signal that ended tonaq, or 0
  uint64_t peak_bytes = 0;
  double seconds = 0;
  std::string err;
};

// Runs tonaq with `args` in `dir` under the peak_memory helper, with an
// address-space limit when `address_space` is not 0.
Measured run_measured(const std::vector<std::string>& args,
                      const std::string& dir, uint64_t address_space = 0) {
  std::vector<std::string> helper_args = {std::to_string(address_space),
                                          testenv::tonaq_bin()};
  helper_args.insert(helper_args.end(), args.begin(), args.end());
  testenv::RunOptions options;
  options.cwd = dir;
  // ASan holds freed blocks back for a while; without that quarantine the
  // sanitized build's peak is the program's own.
  const char* asan = getenv("ASAN_OPTIONS");
  options.env = {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                 "quarantine_size_mb=0"};
  testenv::Result r = testenv::run(PEAK_MEMORY_BIN, helper_args, options);

  Measured m;
  m.err = r.err;
  unsigned long long peak = 0;
  if (sscanf(r.out.c_str(), "peak_bytes=%llu seconds=%lf", &peak, &m.seconds) != 2) {
    ADD_FAILURE() << "no measurement: " << r.out << r.err;
    return m;
  }
  m.peak_bytes = peak;
  if (r.exit_code > 128) m.signal = r.exit_code - 128;
  else m.exit_code = r.exit_code;
  return m;
}

void report(const std::string& name, const Measured& m, uint64_t bound) {
  std::cout << "  " << name << ": peak " << m.peak_bytes / 1024 << " KiB of "
            << bound / 1024 << " KiB allowed, " << m.seconds << " s\n";
}

void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A small RGBA image whose conversion the hostile files must reproduce.
constexpr uint32_t kSide = 16;
constexpr size_t kAfterIhdr = 8 + 25;  // signature and IHDR chunk

Bytes plain_png() {
  return fixture::encode(fixture::noise_image({kSide, kSide}, 12345));
}

// `png` with `chunks` inserted right after IHDR.
Bytes with_chunks(const Bytes& png, const Bytes& chunks) {
  Bytes out(png.begin(), png.begin() + kAfterIhdr);
  return out + chunks + Bytes(png.begin() + kAfterIhdr, png.end());
}

Bytes repeated(const Bytes& chunk, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out = out + chunk;
  return out;
}

Bytes icc_profile(uint32_t declared_length, size_t length) {
  return fixture::icc_profile(declared_length, length);
}

class HostileInputTest : public testenv::InScratchDir<> {
 protected:
  Bytes plain_ = plain_png();
  Bytes plain_output_;

  void SetUp() override {
    fixture::write_file(at("plain.png"), plain_);
    Measured m = run_measured({"plain.png"}, dir_);
    ASSERT_EQ(m.exit_code, 0) << m.err;
    plain_output_ = fixture::read_file(at("plain-kv8.png"));
  }

  // Converts `bytes` as name.png and checks the bound for its header's
  // size (the plain image's unless given); returns the run.
  Measured convert(const std::string& name, const Bytes& bytes,
                   uint64_t bound = memory_bound(kSide, kSide), uint64_t address_space = 0) {
    fixture::write_file(at(name + ".png"), bytes);
    Measured m = run_measured({name + ".png"}, dir_, address_space);
    report(name + " (" + std::to_string(bytes.size()) + " bytes)", m, bound);
    EXPECT_EQ(m.signal, 0) << m.err;
    EXPECT_LE(m.peak_bytes, bound);
    return m;
  }

  void expect_plain_output(const std::string& name, const Measured& m) {
    EXPECT_EQ(m.exit_code, 0) << m.err;
    EXPECT_EQ(fixture::read_file(at(name + "-kv8.png")), plain_output_)
        << "the skipped chunks changed the output";
  }
};

// The header of a chunk declaring 1 GiB, then three bytes and the end of the
// file: 44 bytes in all. Every chunk type the reader skips is read past, not
// allocated for; the file fails as truncated.
TEST_F(HostileInputTest, ChunkDeclaringAGibibyteInATinyFile) {
  for (const char* type : {"tEXt", "zTXt", "iTXt", "eXIf", "sPLT", "pCAL", "sCAL",
                           "tIME", "hIST", "pHYs", "oFFs", "bKGD"}) {
    SCOPED_TRACE(type);
    Bytes file(plain_.begin(), plain_.begin() + kAfterIhdr);
    put_u32(file, uint32_t{1} << 30);
    file = file + text(type) + text("abc");
    ASSERT_EQ(file.size(), 44u);
    Measured m = convert(std::string("declares-1GiB-") + type, file);
    EXPECT_EQ(m.exit_code, 1) << m.err;
    EXPECT_NE(m.err.find("rwpng libpng error: "), std::string::npos) << m.err;
  }
}

// The same for the colour chunks the output carries: none of them is
// allocated for by its declared length either.
TEST_F(HostileInputTest, ColourChunkDeclaringAGibibyteInATinyFile) {
  for (const char* type : {"iCCP", "sRGB", "cHRM", "cICP", "mDCV", "cLLI"}) {
    SCOPED_TRACE(type);
    Bytes file(plain_.begin(), plain_.begin() + kAfterIhdr);
    put_u32(file, uint32_t{1} << 30);
    file = file + text(type) + text("abc");
    Measured m = convert(std::string("declares-1GiB-") + type, file);
    EXPECT_EQ(m.exit_code, 1) << m.err;
    EXPECT_NE(m.err.find("rwpng libpng error: "), std::string::npos) << m.err;
  }
}

// Compressed text that inflates about a thousandfold: 24 chunks of 7.9 MB
// each in under 200 KB. Text is never used, so none of it is inflated.
TEST_F(HostileInputTest, CompressedTextBombs) {
  const Bytes deflated = fixture::zlib_compress(Bytes(7900000, 'a'), 9);
  ASSERT_FALSE(deflated.empty());
  const Bytes ztxt = fixture::chunk("zTXt", text("Comment") + Bytes{0, 0} + deflated);
  // Keyword, compressed, deflate, no language tag, no translated keyword.
  const Bytes itxt = fixture::chunk("iTXt", text("Comment") + Bytes{0, 1, 0, 0, 0} + deflated);

  Measured z = convert("ztxt-bomb", with_chunks(plain_, repeated(ztxt, 24)));
  expect_plain_output("ztxt-bomb", z);
  Measured i = convert("itxt-bomb", with_chunks(plain_, repeated(itxt, 24)));
  expect_plain_output("itxt-bomb", i);
}

// libpng inflates no profile beyond its chunk allocation limit of 8,000,000
// bytes, and only the first iCCP reaches it: 16 profiles just below the
// limit and one that declares 2 GiB cost one inflation. The first, which
// libpng accepts, comes through as it stood.
TEST_F(HostileInputTest, ColourProfileBombs) {
  const Bytes within = fixture::zlib_compress(icc_profile(7999000, 7999000), 9);
  const Bytes beyond = fixture::zlib_compress(icc_profile(0x7fffffff, 4096), 9);
  ASSERT_FALSE(within.empty() || beyond.empty());
  const Bytes name = text("icc") + Bytes{0, 0};
  const Bytes first = fixture::chunk("iCCP", name + within);
  const Bytes chunks = repeated(first, 16) + fixture::chunk("iCCP", name + beyond);

  Measured m = convert("iccp-bomb", with_chunks(plain_, chunks));
  EXPECT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(fixture::read_file(at("iccp-bomb-kv8.png")),
            fixture::insert_chunks(plain_output_, "PLTE", first));

  // The 2 GiB profile first: libpng refuses it, and nothing comes through.
  Measured b = convert("iccp-2gib", with_chunks(plain_, fixture::chunk("iCCP", name + beyond) +
                                                            repeated(first, 16)));
  expect_plain_output("iccp-2gib", b);
}

// A thousand repeated profiles, each inflating to just below libpng's limit:
// only the first is inflated, so the file costs little more than reading
// its bytes. The time is printed beside that of a plain read of a file of
// the same size (a stored text chunk), the memory bound asserted.
TEST_F(HostileInputTest, ThousandRepeatedProfiles) {
  const Bytes within = fixture::zlib_compress(icc_profile(7999000, 7999000), 9);
  const Bytes first = fixture::chunk("iCCP", text("icc") + Bytes{0, 0} + within);
  const Bytes file = with_chunks(plain_, repeated(first, 1000));
  Measured m = convert("iccp-1000", file);
  EXPECT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(fixture::read_file(at("iccp-1000-kv8.png")),
            fixture::insert_chunks(plain_output_, "PLTE", first));

  const Bytes padding(file.size() - plain_.size() - 12 - 8, 'x');
  Measured t = convert("text-same-size",
                       with_chunks(plain_, fixture::chunk("tEXt", text("Comment") + Bytes{0} + padding)));
  expect_plain_output("text-same-size", t);
  std::cout << "  " << file.size() << " bytes of repeated profiles: " << m.seconds
            << " s; of text: " << t.seconds << " s\n";
}

// A 60000 x 60000 header in a file of a few hundred bytes, under an address
// space limit far below its 14.4 GB of pixels: the pixel buffer is refused
// up front and the file fails with its message, nothing killed.
TEST_F(HostileInputTest, HugeDeclaredImageUnderAnAddressSpaceLimit) {
  if (TONAQ_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  const uint32_t side = 60000;
  Bytes file = fixture::png_of(
      {fixture::ihdr_chunk(side, side, 8, 6),  // 8-bit RGBA
       fixture::chunk("IDAT", fixture::zlib_compress(Bytes(100000, 0), 9)),
       fixture::chunk("IEND", {})});

  const uint64_t limit = uint64_t{1} << 30;
  Measured m = convert("huge", file, memory_bound(side, side), limit);
  EXPECT_EQ(m.exit_code, 1) << m.err;
  EXPECT_NE(m.err.find("unable to allocate image data"), std::string::npos) << m.err;
  EXPECT_LE(m.peak_bytes, limit);
  EXPECT_NE(access(at("huge-kv8.png").c_str(), F_OK), 0) << "an output was left";
}

// ---- Animations ----
//
// An animation's bound counts the pixels of the default image and of every
// frame, and the file's size (the frames' compressed data is kept until the
// file ends). A frame count in acTL alone costs nothing: each frame needs
// its chunks in the file.

uint64_t animation_bound(const fixture::Animation& a, size_t file_size) {
  uint64_t pixels = uint64_t{a.default_image.width} * a.default_image.height;
  for (size_t k = a.default_is_frame ? 1 : 0; k < a.frames.size(); ++k)
    pixels += uint64_t{a.frames[k].image.width} * a.frames[k].image.height;
  return 5 * pixels + (uint64_t{64} << 20) + file_size;
}

fixture::Animation grey_animation(uint32_t width, uint32_t height, size_t frames,
                                  uint32_t frame_width, uint32_t frame_height) {
  fixture::Animation a;
  a.default_image = fixture::make_image({width, height, 0},
                                        [](uint32_t x, uint32_t y) { return fixture::Pixel{uint16_t((x ^ y) & 1 ? 255 : 0)}; });
  a.frames.push_back(fixture::Frame{});
  for (size_t k = 1; k < frames; ++k) {
    fixture::Frame f;
    f.x_offset = static_cast<uint32_t>(k % (width - frame_width + 1));
    f.dispose_op = k % 3;
    f.image = fixture::make_image({frame_width, frame_height, 0},
                                  [k](uint32_t, uint32_t) { return fixture::Pixel{uint16_t(k % 7 * 36)}; });
    a.frames.push_back(f);
  }
  a.num_plays = 1;
  return a;
}

// Thirty thousand frames of one pixel: every frame is read, decoded and
// written back, in time and memory proportional to what the file holds.
TEST_F(HostileInputTest, ManyTinyFrames) {
  fixture::Animation a = grey_animation(4, 4, 30000, 1, 1);
  Bytes file = fixture::encode_animation(a);
  Measured m = convert("tiny-frames", file, animation_bound(a, file.size()));
  EXPECT_EQ(m.exit_code, 0) << m.err;
  std::optional<fixture::Animation> out =
      fixture::decode_animation(fixture::read_file(at("tiny-frames-kv8.png")));
  ASSERT_TRUE(out);
  EXPECT_EQ(fixture::run_rgba8(*out), fixture::run_rgba8(a));
}

// A million frames of one pixel, about 64 MB, made chunk by chunk (the
// fixture's encoder would take long): what each frame costs beside its
// chunks' bytes (its record, its data, its pixel) stays within the bound.
TEST_F(HostileInputTest, AMillionTinyFrames) {
  constexpr uint32_t kFrames = 1000000;
  auto fctl = [](uint32_t sequence, uint32_t side, uint32_t x,
                 uint8_t dispose) {
    Bytes b;
    for (uint32_t v : {sequence, side, side, x, 0u}) put_u32(b, v);
    return b + Bytes{0, 1, 0, 10, dispose, 0};
  };
  Bytes actl;  // the frame count, one play
  put_u32(actl, kFrames), put_u32(actl, 1);
  Bytes file = fixture::png_of(
      {fixture::ihdr_chunk(4, 4, 8, 0), fixture::chunk("acTL", actl),
       fixture::chunk("fcTL", fctl(0, 4, 0, 0)),
       fixture::chunk("IDAT", fixture::zlib_compress(Bytes(4 * 5, 0), 9))});
  std::vector<Bytes> streams;  // a frame's pixel in seven shades of grey
  for (uint8_t shade = 0; shade < 7; ++shade)
    streams.push_back(fixture::zlib_compress({0, uint8_t(shade * 36)}, 9));
  auto append = [&file](const Bytes& chunk) {
    file.insert(file.end(), chunk.begin(), chunk.end());
  };
  uint32_t sequence = 1;
  for (uint32_t k = 1; k < kFrames; ++k) {
    append(fixture::chunk("fcTL", fctl(sequence++, 1, k % 4, uint8_t(k % 3))));
    Bytes fdat;
    put_u32(fdat, sequence++);
    append(fixture::chunk("fdAT", fdat + streams[k % 7]));
  }
  append(fixture::chunk("IEND", {}));
  const uint64_t pixels = 4 * 4 + uint64_t{kFrames} - 1;
  Measured m = convert("million-frames", file,
                       5 * pixels + (uint64_t{64} << 20) + file.size());
  EXPECT_EQ(m.exit_code, 0) << m.err;
  size_t frames = 0;
  for (const fixture::ChunkPos& c :
       fixture::chunks_of(fixture::read_file(at("million-frames-kv8.png"))))
    frames += c.type == "fcTL";
  EXPECT_EQ(frames, kFrames);
}

// Frames as large as a 2500 x 2500 canvas: the whole run held once. Then
// the same frames with data for a single row each: refused as undecodable,
// within the same bound.
TEST_F(HostileInputTest, FramesOfALargeCanvas) {
  fixture::Animation a = grey_animation(2500, 2500, 4, 2500, 2500);
  Bytes file = fixture::encode_animation(a);
  Measured m = convert("large-frames", file, animation_bound(a, file.size()));
  EXPECT_EQ(m.exit_code, 0) << m.err;

  std::vector<fixture::RawChunk> chunks = fixture::split_chunks(file);
  for (fixture::RawChunk& c : chunks)
    if (c.type == "fdAT") c.data.resize(4 + 64);
  Bytes cut = fixture::join_chunks(chunks);
  Measured t = convert("large-frames-cut", cut, animation_bound(a, cut.size()));
  EXPECT_EQ(t.exit_code, 1) << t.err;
  EXPECT_NE(t.err.find("  error:  animation: frame 1 cannot be decoded\n"), std::string::npos) << t.err;
}

// Frame data that inflates a thousandfold: beyond what a frame of one pixel
// can need it is refused uninflated; within a large frame's bound libpng
// inflates it all, as it does an IDAT bomb of a still image (seconds per
// GiB), in the memory of the frame's rows.
TEST_F(HostileInputTest, ZlibBombsInFrameData) {
  const Bytes bomb = fixture::zlib_compress(Bytes(size_t{1} << 30, 0), 9);
  for (uint32_t side : {1u, 1500u}) {
    SCOPED_TRACE(side);
    fixture::Animation a = grey_animation(1500, 1500, 2, side, side);
    std::vector<fixture::RawChunk> chunks = fixture::split_chunks(fixture::encode_animation(a));
    for (fixture::RawChunk& c : chunks)
      if (c.type == "fdAT") {
        c.data.resize(4);
        c.data.insert(c.data.end(), bomb.begin(), bomb.end());
      }
    Bytes file = fixture::join_chunks(chunks);
    std::string name = "fdat-bomb-" + std::to_string(side);
    Measured m = convert(name, file, animation_bound(a, file.size()));
    if (side == 1) {
      EXPECT_EQ(m.exit_code, 1);
      EXPECT_NE(m.err.find("  error:  animation: frame 1 holds more data than its size needs\n"),
                std::string::npos) << m.err;
    } else {
      EXPECT_EQ(m.exit_code, 0) << m.err;
    }
  }
}

}  // namespace
