// SPDX-License-Identifier: MIT
// The library against the command line it stands for: tq_png_to_png gives
// the bytes, messages and failures of `tonaq [-v] -n N -s S < in`, the log
// the pieces the command line writes; tq_quantize_rgba gives the palette,
// indices, messages and failures of the command line's output for an RGBA
// PNG of the pixels, the reader's limits included; arguments and options
// are checked; where the command line would end with 99 the call returns
// it; the host's standard streams and signal handlers stay untouched; and
// contexts on eight threads at once give what one thread gives.
#include "libtonaq/tonaq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/progress.h"
#include "common/status.h"
#include "libtonaq/run_context.h"
#include "png_fixture.h"
#include "png_io/guard.h"
#include "test_env.h"

namespace {

// As the deleter of Context it runs tq_ctx_free when the pointer goes out of scope, so a test that
// leaves early through a failed ASSERT still releases its context.
struct ContextFree {
  void operator()(tq_ctx* ctx) const { tq_ctx_free(ctx); }
};
using Context = std::unique_ptr<tq_ctx, ContextFree>;

// The defaults equal those tq_options_init sets, which
// OptionsAreTheCommandLinesAndBadOnesMakeNoContext checks. max_pixels reaches the library alone:
// command_line_args has no option for it.
struct Settings {
  int colours = 256;
  int sample_factor = 3;
  bool verbose = false;
  uint64_t max_pixels = 0;
};

// The log's pieces, in order.
void keep_piece(void* user, const char* text) {
  // `user` is the vector make_context put in options.user, so that vector has to outlive the calls
  // on the context. The text is copied into a string here.
  static_cast<std::vector<std::string>*>(user)->push_back(text);
}

struct Call {
  // -1 is no status of the library (tq_strerror calls it unknown), so a Call returned before the
  // library ran can't pass for a success.
  int status = -1;
  std::string png;
  std::string messages;
  std::vector<std::string> pieces;
  // Filled by png_to_png; png_on captures nothing and leaves it empty.
  std::string host_stderr;
};

// A context of these settings whose log keeps its pieces in `pieces`; no
// log when that is null.
Context make_context(const Settings& s, std::vector<std::string>* pieces) {
  tq_options options;
  // Has to come before the fields are set: it fills in `size`, and tq_ctx_new refuses options
  // whose size is wrong.
  tq_options_init(&options);
  options.colours = s.colours;
  options.sample_factor = s.sample_factor;
  options.verbose = s.verbose;
  options.max_pixels = s.max_pixels;
  options.log = pieces ? keep_piece : nullptr;
  options.user = pieces;
  // Null when the options are refused, for example with a sample factor of 0, so callers test the
  // result before they use it.
  return Context(tq_ctx_new(&options));
}

// One call of tq_png_to_png on `ctx`, the messages it left included.
Call png_on(tq_ctx* ctx, const std::vector<uint8_t>& in) {
  Call c;
  // Starts as a non-null value that is never read through, so that the check below shows the call
  // itself setting the output to null when it fails.
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  size_t out_len = 1;
  c.status = tq_png_to_png(ctx, in.data(), in.size(), &out, &out_len);
  EXPECT_EQ(out == nullptr, c.status != 0) << "an output only on success";
  if (out) c.png.assign(reinterpret_cast<char*>(out), out_len);
  tq_free(out);
  // Copied at once, because the next call on the same context replaces these messages.
  c.messages = tq_ctx_messages(ctx);
  return c;
}

Call png_to_png(const std::vector<uint8_t>& in, const Settings& s) {
  // Declared before the context, so it is destroyed after it and the log's target exists for as
  // long as the context does.
  std::vector<std::string> pieces;
  Context ctx = make_context(s, &pieces);
  EXPECT_TRUE(ctx);
  if (!ctx) return {};
  // GoogleTest allows one capture of standard error at a time, so a caller must not hold one of
  // its own around this function. It starts after the context is made and covers the conversion
  // alone.
  testing::internal::CaptureStderr();
  Call c = png_on(ctx.get(), in);
  c.host_stderr = testing::internal::GetCapturedStderr();
  c.pieces = pieces;
  return c;
}

// Each number joined to its option, so that a negative one is not read as
// an option of its own.
std::vector<std::string> command_line_args(const Settings& s) {
  // With {-5, 1, true} the result is "-v", "-n-5", "-s1". Apart from -v, which appears only when
  // asked for, both numbers are passed even when they equal the defaults.
  std::vector<std::string> args;
  if (s.verbose) args.push_back("-v");
  args.push_back("-n" + std::to_string(s.colours));
  args.push_back("-s" + std::to_string(s.sample_factor));
  return args;
}

// Runs the real program with the PNG on its standard input; the result holds its exit code and
// both output streams, which the tests take as the expected values.
testenv::Result command_line(const std::vector<uint8_t>& in,
                             const Settings& s) {
  testenv::RunOptions options;
  options.stdin_data.assign(in.begin(), in.end());
  return testenv::run(testenv::tonaq_bin(), command_line_args(s), options);
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

// Text for SCOPED_TRACE: {64, 1, true} reads "-v -n64 -s1 ", so a failure names the options to
// repeat by hand.
std::string describe(const Settings& s) {
  std::string text;
  for (const std::string& a : command_line_args(s)) text += a + " ";
  return text;
}

// Runs one input through both sides with equal settings and compares output, messages and log.
// Status and exit code are compared just as zero or not zero, so a test that cares which failure
// it is has to check the status itself.
void expect_command_lines_result(const std::vector<uint8_t>& in,
                                 const Settings& s) {
  SCOPED_TRACE(describe(s));
  Call got = png_to_png(in, s);
  testenv::Result want = command_line(in, s);
  EXPECT_EQ(got.host_stderr, "");
  EXPECT_EQ(got.messages, want.err);
  EXPECT_EQ(joined(got.pieces), got.messages);
  EXPECT_EQ(got.png, want.out);
  EXPECT_EQ(got.status != 0, want.exit_code != 0) << got.status;
}

// The sizes matter to MaxPixelsCountsEveryFrameAndFailsAsMemoryDoes: 12 x 9 is 108 pixels and 8 x
// 6 is 48, 156 together, and its limits are chosen around these sums. With x_offset 2 the second
// frame ends at column 10 of 12.
fixture::Animation small_animation() {
  fixture::Animation a;
  a.default_image = fixture::test_picture({12, 9});
  a.frames.push_back(fixture::Frame{});
  fixture::Frame second;
  second.x_offset = 2;
  second.image = fixture::gradient_image({8, 6}, 5);
  a.frames.push_back(second);
  return a;
}

struct Input {
  const char* name;
  std::vector<uint8_t> png;
};

// Tests pick entries by position (0, 2, 3, 5, 6 and 7), so a new input belongs at the end; one put
// in between would silently change what they test.
std::vector<Input> inputs() {
  std::vector<uint8_t> good =
      fixture::encode(fixture::noise_image({40, 30, 6}, 7));
  std::vector<uint8_t> corrupt = good;
  corrupt[good.size() / 2] ^= 0x55;  // inside IDAT: its CRC no longer holds
  std::vector<uint8_t> animation = fixture::encode_animation(small_animation());
  // An IEND chunk is 12 bytes long, so dropping 40 takes away more than the end mark and reaches
  // into the data before it.
  std::vector<uint8_t> broken_animation(animation.begin(),
                                        animation.end() - 40);
  return {
      {"noise", good},
      {"picture, interlaced",
       fixture::encode(fixture::test_picture({48, 20, 6, true}))},
      {"three colours, kept exactly",
       fixture::encode(fixture::make_image(
           {9, 5, 2},
           [](uint32_t x, uint32_t) {
             // Red is 0, 100 or 200 by column while green and blue stay fixed, which makes three
             // colours, far fewer than most of the settings allow.
             return fixture::Pixel{uint16_t(x % 3 * 100), 20, 30, 0};
           }))},
      {"animated", animation},
      {"empty", {}},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
      {"truncated",
       std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"corrupt", corrupt},
      {"animation cut short", broken_animation},
  };
}

// Nine inputs with five settings each make 45 comparisons, failing inputs included. The traces
// name the input and the options of a mismatch.
TEST(Library, PngToPngGivesTheCommandLinesBytesMessagesAndFailures) {
  // Clamped numbers of colours too: the -n lines come first.
  const Settings settings[] = {{256, 3, false},
                               {64, 1, true},
                               {2, 10, true},
                               {300, 3, true},
                               {0, 2, false}};
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.name);
    for (const Settings& s : settings)
      expect_command_lines_result(input.png, s);
  }
  // The comparison above does not tell one failure from another, so two of them are pinned here:
  // entry 5 is the one that is not a PNG, entry 7 the corrupt one.
  Call not_png = png_to_png(inputs()[5].png, {});
  EXPECT_EQ(not_png.status, TQ_NOT_PNG);
  Call corrupt = png_to_png(inputs()[7].png, {});
  EXPECT_EQ(corrupt.status, TQ_DAMAGED);
}

// The command line's standard error as the pieces it writes: a datagram
// socket keeps the bounds of every write.
std::vector<std::string> command_line_writes(const std::vector<uint8_t>& in,
                                             const Settings& s) {
  std::string path = testenv::make_temp_dir() + "/in.png";
  fixture::write_file(path, in);
  std::vector<std::string> args = command_line_args(s);
  int sockets[2];
  // With SOCK_SEQPACKET each write arrives as a record of its own, and the end of the connection
  // is reported too, which lets the loop below finish. An empty result means the set-up failed;
  // the calling test asserts that it is not empty.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // In the child: standard input becomes the file, standard output is thrown away and standard
    // error goes to the socket, all before execv, which keeps these descriptors.
    int input = open(path.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    dup2(input, 0);
    dup2(null, 1);
    dup2(sockets[1], 2);
    std::vector<char*> argv{const_cast<char*>("tonaq")};
    // These pointers lead into the strings of `args`, which stay unchanged until execv. The list
    // must end with a null pointer.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(testenv::tonaq_bin().c_str(), argv.data());
    // Reached only if execv fails. _exit rather than exit, so that the child does not flush the
    // test program's buffers or run its exit handlers a second time.
    _exit(127);
  }
  // The parent has to give up its copy of the child's end; while it stays open, recv never reports
  // the end and the loop below would wait for ever.
  close(sockets[1]);
  std::vector<std::string> writes;
  // A record longer than the buffer would lose its tail, so this bounds the length of a single
  // write the comparison can handle.
  char buffer[65536];
  ssize_t n;
  while ((n = recv(sockets[0], buffer, sizeof buffer, 0)) > 0)
    writes.emplace_back(buffer, static_cast<size_t>(n));
  close(sockets[0]);
  // Collects the child once its output is drained. The exit code is not looked at: a failed execv
  // shows as an empty list.
  waitpid(pid, nullptr, 0);
  return writes;
}

TEST(Library, TheLogGetsTheMessagesInThePiecesTheCommandLineWrites) {
  std::vector<Input> all = inputs();
  for (const Input& input : {all[0], all[2], all[3], all[6]}) {
    SCOPED_TRACE(input.name);
    // Both settings ask for a number of colours out of range (300 and 0), one with -v and one
    // without. The inputs are two still images, the animation and the truncated file, so a failing
    // read is covered as well.
    for (const Settings& s : {Settings{300, 10, true}, Settings{0, 3, false}}) {
      SCOPED_TRACE(describe(s));
      std::vector<std::string> writes = command_line_writes(input.png, s);
      ASSERT_FALSE(writes.empty());
      // Compares vectors, not joined text: the same messages split at other places would fail
      // here.
      EXPECT_EQ(png_to_png(input.png, s).pieces, writes);
    }
  }
}

// The command line's output for an RGBA PNG of `rgba`, as a palette of
// RGBA quadruples and indices.
struct Quantized {
  // An exit code when command_line_rgba fills it, a library status when rgba_on does. The tests
  // expect the two to agree on 0, not on the number of a failure.
  int status = -1;
  std::vector<uint8_t> palette;
  std::vector<uint8_t> indices;
  std::string messages;
};

Quantized command_line_rgba(const std::vector<uint8_t>& rgba, uint32_t width,
                            uint32_t height, const Settings& s) {
  // The fixture keeps samples in 16 bits; the values stay 0 to 255 and are encoded as colour type
  // 6, RGBA, with 8 bits a channel.
  std::vector<uint16_t> samples(rgba.begin(), rgba.end());
  testenv::Result r = command_line(
      fixture::encode(fixture::image_of(6, 8, width, height, samples)), s);
  Quantized q;
  q.status = r.exit_code;
  q.messages = r.err;
  if (r.exit_code != 0) return q;
  std::optional<fixture::Image> out = fixture::decode(testenv::as_bytes(r.out));
  EXPECT_TRUE(out);
  if (!out) return q;
  // PLTE holds three bytes an entry, and tRNS may be shorter than the palette: PNG takes the
  // entries it leaves out as opaque. With 4 colours and 2 tRNS bytes, entries 2 and 3 get alpha
  // 255, which gives the quadruples the library returns.
  for (size_t k = 0; k < out->plte.size() / 3; ++k) {
    for (int c = 0; c < 3; ++c) q.palette.push_back(out->plte[3 * k + c]);
    q.palette.push_back(k < out->trns.size() ? out->trns[k] : 255);
  }
  q.indices.assign(out->samples.begin(), out->samples.end());
  return q;
}

// One call of tq_quantize_rgba on `ctx`.
Quantized rgba_on(tq_ctx* ctx, const uint8_t* rgba, uint32_t width,
                  uint32_t height, size_t stride) {
  Quantized q;
  // Room for 256 entries of four bytes, the largest palette that one-byte indices can address.
  uint8_t palette[1024];
  // Not a possible count, so the check for 0 after a failure shows that the call wrote it.
  int count = -1;
  // A filler that stands out: an index the call left unwritten would stay 0xee and differ from the
  // command line's. The size is computed in size_t so that the product can't wrap at 32 bits.
  q.indices.assign(size_t{width} * height, 0xee);
  q.status = tq_quantize_rgba(ctx, rgba, width, height, stride, palette, &count,
                              q.indices.data(), q.indices.size());
  q.messages = tq_ctx_messages(ctx);
  if (q.status == 0) {
    q.palette.assign(palette, palette + 4 * count);
  } else {
    EXPECT_EQ(count, 0);
    // Drops the filler, so that a failed call compares equal to the empty indices
    // command_line_rgba returns for a failure.
    q.indices.clear();
  }
  return q;
}

// Makes a fresh context for one call and checks, whatever the outcome, that the log's pieces join
// to the messages. It captures standard error itself, so a caller must not be capturing already.
Quantized library_rgba(const uint8_t* rgba, uint32_t width, uint32_t height,
                       size_t stride, const Settings& s,
                       std::string* host_stderr = nullptr) {
  std::vector<std::string> pieces;
  Context ctx = make_context(s, &pieces);
  testing::internal::CaptureStderr();
  Quantized q = rgba_on(ctx.get(), rgba, width, height, stride);
  std::string err = testing::internal::GetCapturedStderr();
  if (host_stderr) *host_stderr = err;
  EXPECT_EQ(joined(pieces), q.messages);
  return q;
}

// Pixels whose transparent ones carry colours no viewer shows, beside
// translucent and opaque ones.
std::vector<uint8_t> hidden_colours(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba =
      fixture::to_rgba8(fixture::gradient_image({width, height}, 3));
  // Changes each fifth pixel, from the first on. Its red becomes p * 37 modulo 256, so 185 for
  // pixel 5 and 114 for pixel 10, and its alpha 0. Of 31 x 17 = 527 pixels, 106 become
  // transparent.
  for (size_t p = 0; p < rgba.size() / 4; p += 5) {
    rgba[4 * p] = static_cast<uint8_t>(p * 37);
    rgba[4 * p + 3] = 0;
  }
  return rgba;
}

TEST(Library, QuantizeRgbaGivesThePaletteAndIndicesOfTheCommandLine) {
  struct Case {
    const char* name;
    uint32_t width, height;
    std::vector<uint8_t> rgba;
  };
  // Red steps through 0, 60, 120 and 180 along the diagonals, and alpha is 128 in even columns and
  // 255 in odd ones.
  auto four_colours = [](uint32_t x, uint32_t y) {
    return fixture::Pixel{uint16_t((x + y) % 4 * 60), 9, 200,
                          uint16_t(x % 2 ? 255 : 128)};
  };
  const Case cases[] = {
      {"gradient", 37, 23,
       fixture::to_rgba8(fixture::gradient_image({37, 23}, 9))},
      {"invisible colours", 31, 17, hidden_colours(31, 17)},
      {"picture", 40, 30, fixture::to_rgba8(fixture::test_picture({40, 30}))},
      {"four colours, kept exactly", 13, 7,
       fixture::to_rgba8(fixture::make_image({13, 7}, four_colours))},
      {"one pixel", 1, 1, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Settings& s : {Settings{256, 3, true}, Settings{16, 1, false},
                              Settings{300, 10, true}}) {
      SCOPED_TRACE(describe(s));
      // Computed once for each setting and used for both paddings, since the layout of the buffer
      // must not show in the result.
      Quantized want = command_line_rgba(c.rgba, c.width, c.height, s);
      ASSERT_EQ(want.status, 0) << want.messages;
      // Packed rows, and rows in a larger buffer with bytes between them.
      for (size_t padding : {size_t{0}, size_t{12}}) {
        SCOPED_TRACE("padding " + std::to_string(padding));
        // For a width of 37 the rows start 148 bytes apart when packed and 160 apart with 12 bytes
        // of padding.
        size_t stride = 4 * size_t{c.width} + padding;
        // The padding keeps the value 0x5a, so a call that took it for pixels would give another
        // palette or other indices.
        std::vector<uint8_t> padded(stride * c.height, 0x5a);
        for (uint32_t y = 0; y < c.height; ++y)
          memcpy(&padded[y * stride], &c.rgba[4 * size_t{y} * c.width],
                 4 * size_t{c.width});
        std::string host_stderr;
        Quantized got = library_rgba(padded.data(), c.width, c.height, stride,
                                     s, &host_stderr);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.palette, want.palette);
        EXPECT_EQ(got.indices, want.indices);
        EXPECT_EQ(got.messages, want.messages);
        EXPECT_EQ(host_stderr, "");
      }
    }
  }
}

TEST(Library, UnusableArgumentsGiveStatus1AndNoMessages) {
  std::vector<std::string> pieces;
  Context ctx = make_context({300, 3, true}, &pieces);
  ASSERT_TRUE(ctx);
  std::vector<uint8_t> png = fixture::encode(fixture::test_picture({4, 3}));
  unsigned char* out = nullptr;
  size_t out_len = 0;
  // A call that runs leaves messages behind; each refused call clears them.
  auto leave_messages = [&] {
    ASSERT_EQ(tq_png_to_png(ctx.get(), png.data(), png.size(), &out, &out_len),
              0);
    tq_free(out);
    ASSERT_STRNE(tq_ctx_messages(ctx.get()), "");
    pieces.clear();
  };
  struct PngCase {
    const char* name;
    tq_ctx* ctx;
    const void* in;
    unsigned char** out;
    size_t* out_len;
  };
  const PngCase png_cases[] = {
      {"no context", nullptr, png.data(), &out, &out_len},
      {"no input", ctx.get(), nullptr, &out, &out_len},
      {"no output pointer", ctx.get(), png.data(), nullptr, &out_len},
      {"no length pointer", ctx.get(), png.data(), &out, nullptr},
  };
  for (const PngCase& c : png_cases) {
    SCOPED_TRACE(c.name);
    leave_messages();
    EXPECT_EQ(tq_png_to_png(c.ctx, c.in, png.size(), c.out, c.out_len),
              TQ_BAD_ARGUMENT);
    // Without a context the refused call has nothing to clear, and the messages of the run before
    // it remain in `ctx`.
    if (c.ctx) {
      EXPECT_STREQ(tq_ctx_messages(ctx.get()), "");
    }
    EXPECT_TRUE(pieces.empty());
  }
  EXPECT_STREQ(tq_ctx_messages(nullptr), "");

  std::vector<uint8_t> rgba(4 * 6 * 5, 200);
  uint8_t palette[1024];
  int count = 0;
  std::vector<uint8_t> indices(30);
  struct RgbaCase {
    const char* name;
    const uint8_t* rgba;
    uint32_t width, height;
    size_t stride;
    uint8_t* palette;
    int* count;
    uint8_t* indices;
    size_t indices_len;
  };
  // Each case spoils one argument of a usable set: 6 x 5 pixels, a stride of 24 and 30 indices. 23
  // and 29 lie just below the smallest values allowed, and with SIZE_MAX / 2 the offset of the
  // later rows overflows size_t.
  const RgbaCase rgba_cases[] = {
      {"no pixels", nullptr, 6, 5, 24, palette, &count, indices.data(), 30},
      {"no palette", rgba.data(), 6, 5, 24, nullptr, &count, indices.data(),
       30},
      {"no count", rgba.data(), 6, 5, 24, palette, nullptr, indices.data(), 30},
      {"no indices", rgba.data(), 6, 5, 24, palette, &count, nullptr, 30},
      {"zero width", rgba.data(), 0, 5, 24, palette, &count, indices.data(),
       30},
      {"zero height", rgba.data(), 6, 0, 24, palette, &count, indices.data(),
       30},
      {"stride below 4 x width", rgba.data(), 6, 5, 23, palette, &count,
       indices.data(), 30},
      {"indices too short", rgba.data(), 6, 5, 24, palette, &count,
       indices.data(), 29},
      {"rows beyond the address space", rgba.data(), 6, 5, SIZE_MAX / 2,
       palette, &count, indices.data(), 30},
  };
  for (const RgbaCase& c : rgba_cases) {
    SCOPED_TRACE(c.name);
    leave_messages();
    // Any value but 0 does: the check below then shows that a refused call resets the count where
    // it was given a pointer to one.
    count = 7;
    EXPECT_EQ(tq_quantize_rgba(ctx.get(), c.rgba, c.width, c.height, c.stride,
                               c.palette, c.count, c.indices, c.indices_len),
              TQ_BAD_ARGUMENT);
    EXPECT_STREQ(tq_ctx_messages(ctx.get()), "");
    EXPECT_TRUE(pieces.empty());
    if (c.count) {
      EXPECT_EQ(count, 0);
    }
  }
  EXPECT_EQ(tq_quantize_rgba(nullptr, rgba.data(), 6, 5, 24, palette, &count,
                             indices.data(), 30),
            TQ_BAD_ARGUMENT);
  // The smallest usable arguments work.
  EXPECT_EQ(tq_quantize_rgba(ctx.get(), rgba.data(), 6, 5, 24, palette, &count,
                             indices.data(), 30),
            0);
  // All 30 pixels have the same four bytes, so the palette has a single entry.
  EXPECT_EQ(count, 1);
}

TEST(Library, OptionsAreTheCommandLinesAndBadOnesMakeNoContext) {
  tq_options o;
  // Fills the struct with a pattern first, so that a field tq_options_init forgot would not pass
  // as zero by luck.
  memset(&o, 0x7f, sizeof o);
  tq_options_init(&o);
  EXPECT_EQ(o.size, sizeof o);
  EXPECT_EQ(o.colours, 256);
  EXPECT_EQ(o.sample_factor, 3);
  EXPECT_EQ(o.verbose, 0);
  EXPECT_EQ(o.log, nullptr);
  EXPECT_EQ(o.user, nullptr);
  EXPECT_EQ(o.max_pixels, 0u);
  tq_options_init(nullptr);

  EXPECT_EQ(tq_ctx_new(nullptr), nullptr);
  // The last value is the smallest int, written as a difference because 2147483648 does not fit an
  // int.
  for (int factor : {0, -1, -2147483647 - 1}) {
    tq_options bad = o;
    bad.sample_factor = factor;
    EXPECT_EQ(tq_ctx_new(&bad), nullptr) << factor;
  }
  tq_options wrong_size = o;
  wrong_size.size = sizeof o - 1;
  EXPECT_EQ(tq_ctx_new(&wrong_size), nullptr);
  tq_ctx_free(nullptr);

  // The defaults are those of a plain `tonaq < in > out`.
  std::vector<uint8_t> png =
      fixture::encode(fixture::gradient_image({30, 20}, 4));
  // `o` still holds the defaults, since the refused options were changed in copies. The program
  // below runs without arguments, so its own defaults are compared, not numbers passed by the
  // test.
  Context ctx(tq_ctx_new(&o));
  ASSERT_TRUE(ctx);
  unsigned char* out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(tq_png_to_png(ctx.get(), png.data(), png.size(), &out, &out_len),
            0);
  testenv::RunOptions run;
  run.stdin_data = testenv::as_string(png);
  testenv::Result plain = testenv::run(testenv::tonaq_bin(), {}, run);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), out_len), plain.out);
  EXPECT_EQ(tq_ctx_messages(ctx.get()), plain.err);
  tq_free(out);
}

// tq_options_check says what the command line says of the options before
// it reads a file (all it says, for a sample factor below 1), and agrees
// with tq_ctx_new on which options are usable.
TEST(Library, OptionsCheckGivesTheCommandLinesLinesBeforeAFile) {
  const std::vector<uint8_t> png =
      fixture::encode(fixture::test_picture({6, 4}));
  const Settings cases[] = {{256, 3, true},
                            {300, 3, true},
                            {0, 2, true},
                            {-5, 1, true},
                            {300, 0, true},
                            {1, -7, true},
                            {64, -2147483647 - 1, true}};
  for (const Settings& s : cases) {
    SCOPED_TRACE(describe(s));
    tq_options o;
    tq_options_init(&o);
    // o.verbose keeps its default while the command line runs with -v, so the check's lines have
    // to come without asking for verbose.
    o.colours = s.colours;
    o.sample_factor = s.sample_factor;
    char* messages = reinterpret_cast<char*>(1);
    int status = tq_options_check(&o, &messages);
    ASSERT_NE(messages, nullptr);
    testenv::Result want = command_line(png, s);
    // The line that names the file marks the end of what is said about the options. When it is
    // missing, `file` is npos and substr takes the whole text, which is what a sample factor below
    // 1 needs.
    size_t file = want.err.find("  quantizing: stdin");
    EXPECT_EQ(std::string(messages), want.err.substr(0, file));
    tq_free(messages);
    Context ctx(tq_ctx_new(&o));
    if (s.sample_factor >= 1) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(ctx);
      EXPECT_EQ(want.exit_code, 0);
    } else {
      EXPECT_EQ(status, TQ_BAD_ARGUMENT);
      EXPECT_FALSE(ctx);
      EXPECT_EQ(want.exit_code, 1);
      EXPECT_EQ(file, std::string::npos);
    }
    // The messages are optional: a null pointer for them must not change the status.
    EXPECT_EQ(tq_options_check(&o, nullptr), status);
  }
  tq_options wrong_size;
  tq_options_init(&wrong_size);
  // A struct that claims to be larger is refused as well; the test before this one tries a smaller
  // size.
  wrong_size.size += 8;
  for (const tq_options* o : {static_cast<const tq_options*>(nullptr),
                              static_cast<const tq_options*>(&wrong_size)}) {
    // Even for options it can't use, the call must set this to an empty string, which the caller
    // frees as usual.
    char* messages = nullptr;
    EXPECT_EQ(tq_options_check(o, &messages), TQ_BAD_ARGUMENT);
    ASSERT_NE(messages, nullptr);
    EXPECT_STREQ(messages, "");
    tq_free(messages);
  }
}

TEST(Library, MaxPixelsCountsEveryFrameAndFailsAsMemoryDoes) {
  const std::string no_memory =
      "palmill readpng:  unable to allocate image data\n"
      "  rwpng_read_image() error\n";
  std::vector<uint8_t> still = fixture::encode(fixture::test_picture({10, 10}));
  // 12 x 9 and one more frame of 8 x 6: 156 pixels.
  std::vector<uint8_t> animated = fixture::encode_animation(small_animation());
  struct Case {
    const char* name;
    // A reference, so `still` and `animated` have to outlive the cases.
    const std::vector<uint8_t>& png;
    uint64_t max_pixels;
    int status;
  };
  // The limit itself is allowed: 10 x 10 passes at 100 and fails at 99. For the animation, 155 has
  // room for the first 108 pixels but not for the other 48, and 100 is too small even for the
  // first image.
  const Case cases[] = {
      {"still, at the limit", still, 100, 0},
      {"still, one above", still, 99, TQ_READ_NO_MEMORY},
      {"animated, at the limit", animated, 156, 0},
      {"animated, default image fits, frames not", animated, 155,
       TQ_READ_NO_MEMORY},
      {"animated, default image too", animated, 100, TQ_READ_NO_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call got = png_to_png(c.png, {256, 3, false, c.max_pixels});
    EXPECT_EQ(got.status, c.status);
    if (c.status == 0) {
      // Settings{} on the command line's side, as no option carries the limit; one that is not
      // exceeded must leave the output as it is.
      EXPECT_EQ(got.png, command_line(c.png, {}).out);
    } else {
      EXPECT_EQ(got.messages, no_memory);
    }
  }
  // The RGBA path counts the same pixels.
  std::vector<uint8_t> rgba(4 * 10 * 10, 90);
  EXPECT_EQ(library_rgba(rgba.data(), 10, 10, 40, {256, 3, false, 99}).status,
            TQ_READ_NO_MEMORY);
  EXPECT_EQ(library_rgba(rgba.data(), 10, 10, 40, {256, 3, false, 100}).status,
            0);
}

TEST(Library, EveryStatusHasASentenceAndTheVersionIsTheCommandLines) {
  for (int status :
       {TQ_OK, TQ_BAD_ARGUMENT, TQ_CANNOT_READ_INPUT, TQ_OUTPUT_EXISTS,
        TQ_CANNOT_WRITE_OUTPUT, TQ_NO_INDEX_MEMORY, TQ_PALETTE_INCONSISTENT,
        TQ_NOT_PNG, TQ_READ_NO_MEMORY, TQ_DAMAGED, TQ_WRITE_NO_MEMORY,
        TQ_WRITE_INIT_ERROR, TQ_WRITE_ALL_ERROR, TQ_WRITE_ROW_ERROR,
        TQ_UNRECOVERABLE}) {
    EXPECT_STREQ(tq_strerror(status), status_text(status));
    EXPECT_STRNE(tq_strerror(status), "unknown status") << status;
  }
  // Negative numbers, gaps between the statuses and the largest int all fall back to the same text
  // instead of a null pointer.
  for (int status : {-1, 2, 13, 19, 100, 2147483647})
    EXPECT_STREQ(tq_strerror(status), "unknown status");
  EXPECT_EQ(std::string(tq_version()),
            testenv::run(testenv::tonaq_bin(), {"-V"}).err);
}

// libpng takes no header wider or taller than its limits (a million
// pixels in this build): the pixels of such an image fail as the read of
// its PNG fails, with libpng's line; at the limit they go through.
TEST(Library, QuantizeRgbaKeepsTheReadersLimitsOnTheSize) {
  struct Case {
    const char* name;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"as wide as libpng takes", PNG_USER_WIDTH_MAX, 1},
      {"one pixel wider", PNG_USER_WIDTH_MAX + 1, 1},
      {"one pixel taller", 1, PNG_USER_HEIGHT_MAX + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rgba(4 * size_t{c.width} * c.height);
    // Five reds and three greens repeat with a period of 15, so there are 15 colours, well within
    // 256. Blue stays 0 from the vector's initial value.
    for (size_t p = 0; p < rgba.size() / 4; ++p) {
      rgba[4 * p] = static_cast<uint8_t>(p % 5 * 60);
      rgba[4 * p + 1] = static_cast<uint8_t>(p % 3 * 100);
      rgba[4 * p + 3] = 255;
    }
    const Settings s{256, 3, true};
    Quantized want = command_line_rgba(rgba, c.width, c.height, s);
    Quantized got =
        library_rgba(rgba.data(), c.width, c.height, 4 * size_t{c.width}, s);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.palette, want.palette);
    EXPECT_EQ(got.indices, want.indices);
    // The program's exit code is not compared with the library's number: for a size over the limit
    // the call has to give TQ_DAMAGED.
    EXPECT_EQ(got.status, want.status == 0 ? 0 : TQ_DAMAGED);
  }
}

// A libpng error that comes when no recovery point of the PNG layer is
// armed (here from the progress hook, while the rows are mapped) is where
// the command line ends with 99: the call returns 99 after the command
// line's messages up to there and the two lines of the layer, with no
// summary, releases everything, and the context converts the next input
// as a fresh one would. The process goes on.
struct FatalHook {
  png_structp png_ptr;  // a structure whose error pointer is the record
  // Lets the hook fail once a round; the test resets it before each.
  bool fired;
};

// Acts on the first report of the mapping phase at or past one half and ignores the rest. `fired`
// is set before the error is raised, because control does not come back here afterwards.
void fail_while_mapping(void* user, int phase, double fraction) {
  FatalHook* hook = static_cast<FatalHook*>(user);
  if (phase != tq::PROGRESS_MAPPING || fraction < 0.5 || hook->fired) return;
  hook->fired = true;
  rwpng_error_callback(hook->png_ptr, "late");
}

TEST(Library, WhereTheCommandLineEndsWith99TheCallReturnsIt) {
  const Settings s{64, 2, true};
  std::vector<std::string> pieces;
  Context ctx = make_context(s, &pieces);
  ASSERT_TRUE(ctx);
  tq::Context* run = tq::run_context(ctx.get());
  // The test's own libpng structure, used just to raise the error; its error pointer leads to the
  // image record of this context, which is how the callback finds it.
  FatalHook hook{png_create_write_struct(PNG_LIBPNG_VER_STRING, &run->image,
                                         nullptr, nullptr),
                 false};
  ASSERT_NE(hook.png_ptr, nullptr);
  const fixture::Image image = fixture::gradient_image({40, 300}, 4);
  const std::vector<uint8_t> png = fixture::encode(image);
  const std::vector<uint8_t> rgba = fixture::to_rgba8(image);
  const std::string summary = "No errors detected while quantizing 1 image.\n";
  const std::string lines =
      "rwpng libpng error: late\n"
      "rwpng severe error:  jmpbuf not recoverable; terminating.\n";
  // What the command line prints up to the mapping, then the two lines.
  auto ended_early = [&](std::string err) {
    EXPECT_TRUE(err.ends_with(summary)) << err;
    return err.substr(0, err.size() - summary.size()) + lines;
  };
  // Both rounds share one context, so the second also shows that it survived the failure of the
  // first.
  for (bool pixels : {false, true}) {
    SCOPED_TRACE(pixels ? "tq_quantize_rgba" : "tq_png_to_png");
    hook.fired = false;
    pieces.clear();
    run->progress = tq::Progress{fail_while_mapping, &hook};
    testing::internal::CaptureStderr();
    std::string messages;
    if (pixels) {
      Quantized got = rgba_on(ctx.get(), rgba.data(), 40, 300, 160);
      EXPECT_EQ(got.status, TQ_UNRECOVERABLE);
      messages = got.messages;
      EXPECT_EQ(messages,
                ended_early(command_line_rgba(rgba, 40, 300, s).messages));
    } else {
      Call got = png_on(ctx.get(), png);
      EXPECT_EQ(got.status, TQ_UNRECOVERABLE);
      messages = got.messages;
      EXPECT_EQ(messages, ended_early(command_line(png, s).err));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(hook.fired);
    EXPECT_EQ(joined(pieces), messages);
    // The error leaves the mapping without a normal return, so nothing there frees its own memory.
    // The count of live blocks and the cleared pointers show that the context did.
    EXPECT_EQ(run->alloc.live(), 0);
    EXPECT_EQ(run->image.png_ptr, nullptr);
    EXPECT_EQ(run->image.rgba_data, nullptr);

    // Removes the hook, so that the same context now has to give the complete result.
    run->progress = tq::Progress{};
    if (pixels) {
      Quantized want = command_line_rgba(rgba, 40, 300, s);
      Quantized again = rgba_on(ctx.get(), rgba.data(), 40, 300, 160);
      EXPECT_EQ(again.status, 0);
      EXPECT_EQ(again.indices, want.indices);
      EXPECT_EQ(again.messages, want.messages);
    } else {
      Call again = png_on(ctx.get(), png);
      EXPECT_EQ(again.status, 0);
      EXPECT_EQ(again.png, command_line(png, s).out);
    }
  }
  png_destroy_write_struct(&hook.png_ptr, nullptr);
}

// The fatal signals that the command line's clean-up of unfinished output
// files catches: the library makes no output file, so it installs none of
// their handlers, and it writes nothing on the host's standard streams.
TEST(Library, CallsLeaveTheHostsStreamsAndSignalHandlersAlone) {
  const int signals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE,
                         SIGTERM,   SIGUSR1, SIGUSR2, SIGALRM,
                         SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
  // A null second argument makes sigaction report the current handler without changing it. The
  // flags are kept too, so a handler installed again with other flags would be noticed.
  auto handlers = [&] {
    std::vector<std::pair<void*, int>> all;
    for (int sig : signals) {
      struct sigaction action;
      sigaction(sig, nullptr, &action);
      all.emplace_back(reinterpret_cast<void*>(action.sa_handler),
                       action.sa_flags);
    }
    return all;
  };
  const auto before = handlers();
  // No log is set and verbose is on, so there are plenty of messages that could end up on the
  // host's streams by mistake.
  Context ctx = make_context({300, 2, true}, nullptr);
  ASSERT_TRUE(ctx);
  std::vector<uint8_t> rgba = hidden_colours(31, 17);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const Input& input : inputs()) png_on(ctx.get(), input.png);
  rgba_on(ctx.get(), rgba.data(), 31, 17, 4 * 31);
  tq_version();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(handlers(), before);
}

// Eight threads, each with a context of its own, convert every input (the
// damaged and the animated among them, PNGs and pixels) over and over at
// once: each result is what one thread alone gets. ThreadSanitizer runs
// this too (scripts/check tsan).
TEST(Library, EightThreadsWithAContextEachGiveOneThreadsResults) {
  const Settings s{64, 2, true};
  const std::vector<Input> pngs = inputs();
  struct Pixels {
    uint32_t width, height;
    std::vector<uint8_t> rgba;
  };
  const Pixels pixels[] = {
      {31, 17, hidden_colours(31, 17)},
      {40, 30, fixture::to_rgba8(fixture::test_picture({40, 30}))},
  };
  struct Result {
    int status;
    std::string out;
    std::string messages;
    std::string log;
  };
  // Jobs 0 to 8 are the nine PNGs and 9 and 10 the two pixel buffers: job 10 uses pixels[10 - 9].
  const size_t jobs = pngs.size() + std::size(pixels);
  auto convert = [&](tq_ctx* ctx, const std::vector<std::string>& pieces,
                     size_t job) {
    Result r;
    // `pieces` grows through the whole life of the context, so the position before the call tells
    // which pieces belong to this job.
    size_t logged = pieces.size();
    if (job < pngs.size()) {
      Call c = png_on(ctx, pngs[job].png);
      r = {c.status, c.png, c.messages, ""};
    } else {
      const Pixels& p = pixels[job - pngs.size()];
      Quantized q =
          rgba_on(ctx, p.rgba.data(), p.width, p.height, 4 * size_t{p.width});
      // Palette and indices are joined into one string, so that both kinds of job are compared in
      // the same way.
      r = {q.status,
           std::string(q.palette.begin(), q.palette.end()) +
               std::string(q.indices.begin(), q.indices.end()),
           q.messages, ""};
    }
    for (size_t k = logged; k < pieces.size(); ++k) r.log += pieces[k];
    return r;
  };

  std::vector<Result> alone;
  {
    std::vector<std::string> pieces;
    Context ctx = make_context(s, &pieces);
    ASSERT_TRUE(ctx);
    for (size_t job = 0; job < jobs; ++job)
      alone.push_back(convert(ctx.get(), pieces, job));
  }
  constexpr int kThreads = 8;
  constexpr size_t kRounds = 3;
  // Sized before the threads start, so the outer vector never moves. Each thread appends to its
  // own element, which needs no lock.
  std::vector<std::vector<Result>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::vector<std::string> pieces;
      Context ctx = make_context(s, &pieces);
      // Leaves this thread's results empty, which the size check after the join reports.
      if (!ctx) return;
      // Each thread starts at another job, so that different inputs meet.
      for (size_t k = 0; k < kRounds * jobs; ++k)
        got[t].push_back(convert(ctx.get(), pieces, (k + t) % jobs));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), kRounds * jobs) << "thread " << t;
    for (size_t k = 0; k < got[t].size(); ++k) {
      // The same formula as in the thread: with 11 jobs, result 10 of thread 3 is job 13 % 11 = 2.
      const size_t job = (k + t) % jobs;
      SCOPED_TRACE("thread " + std::to_string(t) + ", job " +
                   std::to_string(job));
      const Result& want = alone[job];
      EXPECT_EQ(got[t][k].status, want.status);
      EXPECT_EQ(got[t][k].out, want.out);
      EXPECT_EQ(got[t][k].messages, want.messages);
      // The log is held against the messages, so its pieces must join to the same text, with none
      // from another thread's context.
      EXPECT_EQ(got[t][k].log, want.messages);
    }
  }
}

}  // namespace
