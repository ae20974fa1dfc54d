// SPDX-License-Identifier: MIT
#include "tonaq/entry.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include "context_fixture.h"
#include "png_fixture.h"
#include "png_io/guard.h"
#include "test_env.h"

namespace tq {
namespace {

// Runs a table of strings through parse_int_saturating and compares each result with the expected
// int, covering blanks, signs, trailing text, missing digits and both ends of the range.
TEST(ParseIntSaturating, ReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    int value;
  };
  // Length alone must not saturate: in the last entry the leading zeros keep the magnitude at 0
  // until the 3.
  const Case cases[] = {
      {"42", 42},
      {"007", 7},
      {" \t\n\v\f\r19", 19},  // every blank atoi skips
      {"+5", 5},
      {"-5", -5},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"+-3", 0},
      {"- 5", 0},  // no blank between sign and digits
      {"0x10", 0},
      {"12abc", 12},
      {"64 colours", 64},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"99999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999", INT_MIN},
      {"00000000000000000000000000300", 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_int_saturating(c.text), c.value) << "[" << c.text << "]";
  }
}

// Where a file ends the program (see run.h) the entry returns that status at
// once: no later file is converted and no summary printed, as when the
// process ended there.
class EntryEnds : public testenv::InScratchDir<> {
 protected:
  void SetUp() override {
    for (const char* name : {"a.png", "b.png"})
      write_png(name, fixture::gradient_image({20, 150, 6}, 5));
  }
  // `tonaq -v a.png b.png` in the scratch folder on `ctx`.
  int run_entry(Context* ctx, std::string* err) {
    std::vector<std::string> args = {"tonaq", "-v", at("a.png"), at("b.png")};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The entry ignores SIGXFSZ, as the program does; the tests after this
    // one in the same process expect it as they found it.
    void (*xfsz)(int) = signal(SIGXFSZ, SIG_DFL);
    testing::internal::CaptureStderr();
    int status = tonaq_entry(ctx, static_cast<int>(args.size()), argv.data());
    *err = testing::internal::GetCapturedStderr();
    signal(SIGXFSZ, xfsz);
    return status;
  }
};

TEST_F(EntryEnds, NoMemoryForAnOutputNameEndsWithStatus1) {
  testctx::OwnedContext ctx;
  ctx->alloc.fail_at(1);  // the first file's output name
  std::string err;
  EXPECT_EQ(run_entry(ctx.get(), &err), 1);
  EXPECT_EQ(
      err,
      "  quantizing: " + at("a.png") +
          " \n  error:  out of memory, cannot allocate output file name\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"a.png", "b.png"}));
}

TEST_F(EntryEnds, LibpngErrorWithNoRecoveryPointEndsWithStatus99) {
  testctx::OwnedContext ctx;
  testctx::FatalHook hook{png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &ctx->image, nullptr, nullptr)};
  ASSERT_NE(hook.png_ptr, nullptr);
  ctx->progress = Progress{testctx::fail_while_mapping, &hook};
  std::string err;
  EXPECT_EQ(run_entry(ctx.get(), &err), 99);
  png_destroy_write_struct(&hook.png_ptr, nullptr);
  const std::string head = "  quantizing: " + at("a.png") + " \n";
  const std::string tail =
      "rwpng libpng error: late\n"
      "rwpng severe error:  jmpbuf not recoverable; terminating.\n";
  EXPECT_TRUE(err.starts_with(head)) << err;
  ASSERT_TRUE(err.ends_with(tail)) << err;
  EXPECT_EQ(err.find("b.png"), std::string::npos) << err;
  EXPECT_EQ(files(), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(ctx->alloc.live(), 0);
}

}  // namespace
}  // namespace tq
