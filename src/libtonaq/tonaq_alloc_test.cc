// SPDX-License-Identifier: MIT
// Every allocation of a library call fails once, in turn: the call returns
// the status and the messages that the command line's run of the same
// input gives for that same failure, no output, and every block back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "libtonaq/run_context.h"
#include "libtonaq/tonaq.h"
#include "png_fixture.h"
#include "test_env.h"
#include "tonaq/context.h"
#include "tonaq/run.h"

namespace {

struct Outcome {
  int status = -1;
  std::string messages;
  bool injected = false;  // the failing allocation was reached
};

// The command line's run of `png` as its filter mode runs it (standard
// input to standard output), in a child whose allocation `n` fails.
Outcome command_line_run(const std::vector<uint8_t>& png, int colours,
                         int sample_factor, long n) {
  std::string dir = testenv::make_temp_dir();
  fixture::write_file(dir + "/in.png", png);
  int report[2];
  if (pipe(report) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    if (!freopen((dir + "/in.png").c_str(), "rb", stdin) ||
        !freopen((dir + "/out.png").c_str(), "wb", stdout) ||
        !freopen((dir + "/err").c_str(), "wb", stderr))
      _exit(127);
    tq::Context* ctx = tq::context_new();
    if (!ctx) _exit(127);
    ctx->alloc.fail_at(n);
    int result[2];
    result[0] = tq::tonaq(ctx, "stdin", nullptr, nullptr, sample_factor,
                          colours, 1, 1, 0);
    result[1] = ctx->alloc.count() >= n;
    fflush(stdout);
    ssize_t written = write(report[1], result, sizeof result);
    _exit(written == sizeof result ? 0 : 127);
  }
  close(report[1]);
  int result[2] = {-1, 0};
  ssize_t got = read(report[0], result, sizeof result);
  close(report[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  EXPECT_EQ(got, ssize_t{sizeof result});
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  Outcome o;
  o.status = result[0];
  o.injected = result[1] != 0;
  // As the library prints them with verbose: the run's lines between the
  // name and the summary.
  o.messages = "  quantizing: stdin \n" + testenv::read_text(dir + "/err") +
               (o.status == 0
                    ? "No errors detected while quantizing 1 image.\n"
                    : "There were errors quantizing 1 file out of a total "
                      "of 1 file.\n");
  return o;
}

tq_ctx* verbose_context(int colours, int sample_factor) {
  tq_options options;
  tq_options_init(&options);
  options.colours = colours;
  options.sample_factor = sample_factor;
  options.verbose = 1;
  return tq_ctx_new(&options);
}

struct AllocCase {
  const char* name;
  std::vector<uint8_t> png;
  int colours;
  int sample_factor;
  // Through tq_quantize_rgba: the PNG's pixels as RGBA.
  bool rgba = false;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels = {};
};

Outcome library_call(const AllocCase& c, long n) {
  tq_ctx* ctx = verbose_context(c.colours, c.sample_factor);
  EXPECT_NE(ctx, nullptr);
  Outcome o;
  tq::Allocator& alloc = tq::run_context(ctx)->alloc;
  long live = alloc.live();
  alloc.fail_at(n);
  testing::internal::CaptureStderr();
  if (c.rgba) {
    uint8_t palette[1024];
    int count = -1;
    std::vector<uint8_t> indices(size_t{c.width} * c.height);
    o.status = tq_quantize_rgba(ctx, c.pixels.data(), c.width, c.height,
                                4 * size_t{c.width}, palette, &count,
                                indices.data(), indices.size());
    EXPECT_EQ(count == 0, o.status != 0);
  } else {
    unsigned char* out = nullptr;
    size_t out_len = 0;
    o.status = tq_png_to_png(ctx, c.png.data(), c.png.size(), &out, &out_len);
    EXPECT_EQ(out == nullptr, o.status != 0);
    tq_free(out);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  o.injected = alloc.count() >= n;
  alloc.fail_at(0);
  EXPECT_EQ(alloc.live(), live) << "blocks leaked";
  o.messages = tq_ctx_messages(ctx);
  tq_ctx_free(ctx);
  return o;
}

AllocCase rgba_case(const char* name, const fixture::Image& image, int colours,
                    int sample_factor) {
  AllocCase c{name, fixture::encode(image), colours, sample_factor, true,
              image.width, image.height, fixture::to_rgba8(image)};
  // The command line reads the RGBA PNG of those pixels.
  std::vector<uint16_t> samples(c.pixels.begin(), c.pixels.end());
  c.png = fixture::encode(fixture::image_of(6, 8, c.width, c.height, samples));
  return c;
}

TEST(LibraryAlloc, EveryFailedAllocationGivesTheCommandLinesStatus) {
  fixture::Animation animation;
  animation.default_image = fixture::test_picture({7, 5});
  animation.frames.push_back(fixture::Frame{});
  fixture::Frame second;
  second.x_offset = 1;
  second.image = fixture::test_picture({5, 4});
  animation.frames.push_back(second);
  const AllocCase cases[] = {
      {"network", fixture::encode(fixture::test_picture({7, 5})), 16, 1},
      {"exact, interlaced", fixture::encode(fixture::test_picture({7, 5, 6, true})), 64, 3},
      {"animated", fixture::encode_animation(animation), 16, 1},
      rgba_case("RGBA, network", fixture::gradient_image({9, 6}, 2), 16, 1),
      rgba_case("RGBA, exact", fixture::test_picture({5, 4}), 256, 3),
  };
  std::set<int> statuses;
  for (const AllocCase& c : cases) {
    SCOPED_TRACE(c.name);
    long n = 1;
    for (;; ++n) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      Outcome got = library_call(c, n);
      Outcome want = command_line_run(c.png, c.colours, c.sample_factor, n);
      EXPECT_EQ(got.injected, want.injected);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.messages, want.messages);
      if (!got.injected) {
        EXPECT_EQ(got.status, 0) << got.messages;
        break;
      }
      EXPECT_NE(got.status, 0) << "a failed allocation went unnoticed";
      statuses.insert(got.status);
      ASSERT_LT(n, 1000) << "the call never succeeds";
    }
    EXPECT_GT(n, 4) << "too few allocations walked";
  }
  // The out-of-memory paths of every layer were reached.
  EXPECT_EQ(statuses, (std::set<int>{TQ_NO_INDEX_MEMORY, TQ_READ_NO_MEMORY, TQ_DAMAGED,
                                     TQ_WRITE_NO_MEMORY, TQ_WRITE_INIT_ERROR,
                                     TQ_WRITE_ALL_ERROR, TQ_WRITE_ROW_ERROR}));
}

}  // namespace
