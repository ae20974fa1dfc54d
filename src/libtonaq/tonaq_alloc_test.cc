// SPDX-License-Identifier: MIT
// Every allocation of a library call fails once, in turn, in the call's
// own context, which goes on to the next call: tq_png_to_png returns the
// status and the messages that the command line's run of the same input
// gives for that same failure; tq_quantize_rgba, which reads no file and
// writes none, fails only where the reader would, as the reader does.
// Either way there is no output, every block comes back, and the host's
// standard error stays silent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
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
  bool injected = false;                  // the failing allocation was reached
  std::string png;                        // tq_png_to_png's output
  std::vector<uint8_t> palette, indices;  // tq_quantize_rgba's
};

const char kStart[] = "  quantizing: stdin \n";
const char kSucceeded[] = "No errors detected while quantizing 1 image.\n";
const char kFailed[] =
    "There were errors quantizing 1 file out of a total of 1 file.\n";

// The command line's run of `png` as its filter mode runs it (standard
// input to standard output), in a child whose context's allocation `n`
// fails.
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
  o.messages = kStart + testenv::read_text(dir + "/err") +
               (o.status == 0 ? kSucceeded : kFailed);
  if (o.status == 0) o.png = testenv::read_text(dir + "/out.png");
  return o;
}

struct ContextFree {
  void operator()(tq_ctx* ctx) const { tq_ctx_free(ctx); }
};
using Context = std::unique_ptr<tq_ctx, ContextFree>;

Context verbose_context(int colours, int sample_factor) {
  tq_options options;
  tq_options_init(&options);
  options.colours = colours;
  options.sample_factor = sample_factor;
  options.verbose = 1;
  return Context(tq_ctx_new(&options));
}

struct AllocCase {
  const char* name;
  int colours;
  int sample_factor;
  std::vector<uint8_t> png;  // through tq_png_to_png
  // Through tq_quantize_rgba instead, when there are pixels.
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba = {};
};

// The call of `c` in `ctx`, whose allocation `n` fails (none with 0).
Outcome library_call(tq_ctx* ctx, const AllocCase& c, long n) {
  Outcome o;
  tq::Allocator& alloc = tq::run_context(ctx)->alloc;
  long live = alloc.live();
  alloc.fail_at(n);
  testing::internal::CaptureStderr();
  if (!c.rgba.empty()) {
    uint8_t palette[1024];
    int count = -1;
    o.indices.assign(size_t{c.width} * c.height, 0);
    o.status = tq_quantize_rgba(ctx, c.rgba.data(), c.width, c.height,
                                4 * size_t{c.width}, palette, &count,
                                o.indices.data(), o.indices.size());
    EXPECT_EQ(count == 0, o.status != 0);
    o.palette.assign(palette, palette + 4 * count);
  } else {
    unsigned char* out = nullptr;
    size_t out_len = 0;
    o.status = tq_png_to_png(ctx, c.png.data(), c.png.size(), &out, &out_len);
    EXPECT_EQ(out == nullptr, o.status != 0);
    if (out) o.png.assign(reinterpret_cast<char*>(out), out_len);
    tq_free(out);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  o.injected = n != 0 && alloc.count() >= n;
  alloc.fail_at(0);
  EXPECT_EQ(alloc.live(), live) << "blocks leaked";
  o.messages = tq_ctx_messages(ctx);
  return o;
}

AllocCase rgba_case(const char* name, const fixture::Image& image, int colours,
                    int sample_factor) {
  return {name,        colours,      sample_factor,           {},
          image.width, image.height, fixture::to_rgba8(image)};
}

// Walks the failures of `c` in one context, from the first allocation to
// the first call that reaches no failure, which must give what a call
// without failures gives; `check` judges every call of the walk.
template <typename Check>
void walk(const AllocCase& c, std::set<int>* statuses, Check check) {
  Context ctx = verbose_context(c.colours, c.sample_factor);
  ASSERT_TRUE(ctx);
  const Outcome clean = library_call(ctx.get(), c, 0);
  ASSERT_EQ(clean.status, 0) << clean.messages;
  long n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    Outcome got = library_call(ctx.get(), c, n);
    check(n, got);
    if (!got.injected) {
      EXPECT_EQ(got.status, 0) << got.messages;
      EXPECT_EQ(got.png, clean.png);
      EXPECT_EQ(got.palette, clean.palette);
      EXPECT_EQ(got.indices, clean.indices);
      EXPECT_EQ(got.messages, clean.messages);
      break;
    }
    EXPECT_NE(got.status, 0) << "a failed allocation went unnoticed";
    statuses->insert(got.status);
    ASSERT_LT(n, 1000) << "the call never succeeds";
  }
  EXPECT_GT(n, 2) << "too few allocations walked";
}

TEST(LibraryAlloc, EveryFailedPngAllocationGivesTheCommandLinesStatus) {
  fixture::Animation animation;
  animation.default_image = fixture::test_picture({7, 5});
  animation.frames.push_back(fixture::Frame{});
  fixture::Frame second;
  second.x_offset = 1;
  second.image = fixture::test_picture({5, 4});
  animation.frames.push_back(second);
  const AllocCase cases[] = {
      {"network", 16, 1, fixture::encode(fixture::test_picture({7, 5}))},
      {"exact, interlaced", 64, 3,
       fixture::encode(fixture::test_picture({7, 5, 6, true}))},
      {"animated", 16, 1, fixture::encode_animation(animation)},
  };
  std::set<int> statuses;
  for (const AllocCase& c : cases) {
    SCOPED_TRACE(c.name);
    walk(c, &statuses, [&](long n, const Outcome& got) {
      Outcome want = command_line_run(c.png, c.colours, c.sample_factor, n);
      EXPECT_EQ(got.injected, want.injected);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.messages, want.messages);
      EXPECT_EQ(got.png, want.png);
    });
  }
  // The out-of-memory paths of every layer were reached.
  EXPECT_EQ(statuses,
            (std::set<int>{TQ_NO_INDEX_MEMORY, TQ_READ_NO_MEMORY, TQ_DAMAGED,
                           TQ_WRITE_NO_MEMORY, TQ_WRITE_INIT_ERROR,
                           TQ_WRITE_ALL_ERROR, TQ_WRITE_ROW_ERROR}));
}

TEST(LibraryAlloc, EveryFailedRgbaAllocationFailsAsTheReadersDo) {
  const AllocCase cases[] = {
      rgba_case("network", fixture::gradient_image({9, 6}, 2), 16, 1),
      rgba_case("exact", fixture::test_picture({5, 4}), 256, 3),
  };
  // The reader's lines for its libpng structures, then for the pixels.
  const std::string read_error = "  rwpng_read_image() error\n";
  const std::set<std::string> reader_failures = {
      kStart + read_error + kFailed,
      kStart +
          ("palmill readpng:  unable to allocate image data\n" + read_error) +
          kFailed};
  std::set<int> statuses;
  for (const AllocCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen;
    walk(c, &statuses, [&](long, const Outcome& got) {
      if (!got.injected) return;
      EXPECT_EQ(got.status, TQ_READ_NO_MEMORY);
      EXPECT_TRUE(reader_failures.count(got.messages)) << got.messages;
      seen.insert(got.messages);
    });
    EXPECT_EQ(seen, reader_failures);
  }
  EXPECT_EQ(statuses, std::set<int>{TQ_READ_NO_MEMORY});
}

}  // namespace
