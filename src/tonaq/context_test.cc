// SPDX-License-Identifier: MIT
// Contexts share nothing: two of them converting different images on two
// threads at once give exactly what each gives alone, file after file.
// (The ThreadSanitizer build, scripts/check tsan, runs this too and sees
// any memory they would share.)
#include "tonaq/context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "context_fixture.h"
#include "png_fixture.h"
#include "tonaq/run.h"

namespace tq {
namespace {

using Bytes = std::vector<uint8_t>;

using testctx::Converted;

struct Input {
  const char* name;
  Bytes png;
  int colours;
  int factor;
};

// Each thread's own inputs: trained at several sizes and factors, kept
// exactly, interlaced, animated, and damaged.
std::vector<Input> inputs_of_thread(int t) {
  fixture::Animation animation;
  animation.default_image = fixture::gradient_image({24, 20, 6}, 50 + t);
  animation.frames.push_back(fixture::Frame{});
  fixture::Frame frame;
  frame.x_offset = 2;
  frame.image = fixture::gradient_image({12, 10, 6}, 60 + t);
  animation.frames.push_back(frame);
  Bytes damaged = fixture::encode(fixture::noise_image({30, 30, 6}, 70 + t));
  damaged.resize(damaged.size() / 2);
  return {
      {"gradient", fixture::encode(fixture::gradient_image({90, 70, 6}, 1 + t)),
       t ? 64 : 256, t ? 1 : 3},
      {"noise", fixture::encode(fixture::noise_image({60, 50, 6}, 11 + t)), 200,
       2},
      {"picture, interlaced",
       fixture::encode(fixture::test_picture({48 + uint32_t(t), 20, 6, true})),
       16, 1},
      {"own colours",
       fixture::encode(fixture::test_picture({9, 5 + uint32_t(t)})), 256, 3},
      {"animation", fixture::encode_animation(animation), 32, 1},
      {"damaged", damaged, 256, 3},
  };
}

TEST(Contexts, TwoThreadsConvertAtOnceExactlyAsEachAlone) {
  std::vector<Input> inputs[2] = {inputs_of_thread(0), inputs_of_thread(1)};
  // Alone: each input in a context of its own, one after another.
  std::vector<Converted> alone[2];
  for (int t = 0; t < 2; ++t)
    for (const Input& input : inputs[t]) {
      testctx::OwnedContext ctx;
      alone[t].push_back(testctx::convert(ctx.get(), input.png, input.colours,
                                          input.factor, 1));
    }
  ASSERT_EQ(alone[0][0].status, 0) << alone[0][0].messages;
  ASSERT_NE(alone[0][0].out, alone[1][0].out);

  // At once: each thread converts its inputs several times over in one
  // context, as a batch does.
  const int rounds = 3;
  std::vector<Converted> got[2];
  auto work = [&](int t) {
    testctx::OwnedContext ctx;
    for (int r = 0; r < rounds; ++r)
      for (const Input& input : inputs[t])
        got[t].push_back(testctx::convert(ctx.get(), input.png, input.colours,
                                          input.factor, 1));
  };
  std::thread first(work, 0);
  std::thread second(work, 1);
  first.join();
  second.join();
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(got[t].size(), rounds * inputs[t].size());
    for (size_t j = 0; j < got[t].size(); ++j) {
      size_t i = j % inputs[t].size();
      SCOPED_TRACE(std::string(inputs[t][i].name) + " on thread " +
                   std::to_string(t) + ", round " +
                   std::to_string(j / inputs[t].size()));
      EXPECT_EQ(got[t][j].status, alone[t][i].status);
      EXPECT_EQ(got[t][j].messages, alone[t][i].messages);
      EXPECT_TRUE(got[t][j].out == alone[t][i].out) << "output bytes differ";
    }
  }
}

// A new context is all zero but for its record's pointers at its own
// allocator and sink, and prints to standard error.
TEST(Contexts, NewContextPrintsToStandardErrorAndHoldsNothing) {
  testctx::OwnedContext ctx;
  EXPECT_EQ(ctx->image.alloc, &ctx->alloc);
  EXPECT_EQ(ctx->image.messages, &ctx->messages);
  EXPECT_EQ(ctx->alloc.live(), 0);
  EXPECT_EQ(ctx->end_status, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx.get()) % alignof(Context), 0u);
  testing::internal::CaptureStderr();
  ctx->messages.print("%s\n", "to standard error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error\n");
}

}  // namespace
}  // namespace tq
