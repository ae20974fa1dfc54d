// SPDX-License-Identifier: MIT
// Every allocation of a real run fails once, in turn: each failure must give
// its own message and status, release every block, and leave no output and
// no temporary file behind.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/status.h"
#include "context_fixture.h"
#include "png_fixture.h"
#include "test_env.h"
#include "tonaq/run.h"

namespace tq {
namespace {

// One line of libpng's own text from the layer, then `tail`.
bool libpng_line_then(const std::string& err, const std::string& tail) {
  const std::string head = "rwpng libpng error: ";
  if (!err.starts_with(head) || !err.ends_with(tail)) return false;
  if (err.size() < head.size() + 2 + tail.size()) return false;
  std::string text = err.substr(head.size(), err.size() - head.size() - tail.size());
  return text.find('\n') == text.size() - 1;
}

// Whether `err` is what the user must see with `status` after a failed
// allocation; false for a status no failed allocation should give.
bool is_expected_message(int status, const std::string& err) {
  const std::string read_error = "  rwpng_read_image() error\n";
  const std::string init_error = "  rwpng_write_image_init() error\n";
  switch (status) {
    case RWPNG_READ_NO_MEMORY:
      return err == read_error ||
             err == "palmill readpng:  unable to allocate image data\n" + read_error ||
             err == "palmill readpng:  unable to allocate row pointers\n" + read_error;
    case RWPNG_READ_ERROR:
      // A frame of an animation whose decoder ran out says which.
      return libpng_line_then(err, read_error) ||
             libpng_line_then(err, "  error:  animation: frame 1 cannot be decoded\n") ||
             libpng_line_then(err, "  error:  animation: frame 2 cannot be decoded\n");
    case TONAQ_NO_INDEX_MEMORY:
      return err == "  insufficient memory for indexed data and/or row pointers\n";
    case RWPNG_WRITE_NO_MEMORY:
      return err == init_error;
    case RWPNG_WRITE_INIT_ERROR:
      return libpng_line_then(err, init_error);
    case RWPNG_WRITE_ALL_ERROR:
    case RWPNG_WRITE_ROW_ERROR:
      return libpng_line_then(err, "");
    default:
      return false;
  }
}

// The allocation walk's settings: interlacing picks the write path; 16
// colours train the network on the image's 35, while 64 and 256 keep them
// exactly, from every pixel or every third.
struct AllocCase {
  bool interlaced;
  int sample_factor;
  int colours;
  bool animated = false;  // the picture, then two frames of it
};

class RunAllocTest
    : public testenv::InScratchDir<testing::TestWithParam<AllocCase>> {
 protected:
  std::string input_ = at("in.png");
  std::string output_ = at("in-kv8.png");
  // One context for every run of the walk, as for the files of a batch.
  testctx::OwnedContext ctx_;

  void SetUp() override {
    fixture::Image picture = fixture::test_picture({7, 5, 6, GetParam().interlaced});
    if (!GetParam().animated) {
      write_png("in.png", picture);
      return;
    }
    fixture::Animation animation;
    animation.default_image = picture;
    animation.frames.push_back(fixture::Frame{});
    for (uint32_t k = 1; k < 3; ++k) {
      fixture::Frame frame;
      frame.x_offset = k;
      frame.image = fixture::test_picture({5, 4, 6, GetParam().interlaced});
      animation.frames.push_back(frame);
    }
    fixture::write_file(input_, fixture::encode_animation(animation));
  }
  void TearDown() override { ctx_->alloc.fail_at(0); }

  int run(std::string* err) {
    testing::internal::CaptureStderr();
    const int descriptors = testenv::open_descriptor_count();
    int status = tonaq(ctx_.get(), input_.c_str(), "-kv8.png", nullptr,
                       GetParam().sample_factor, GetParam().colours, 0, 0, 0);
    // Each failure closes what the run opened, as a success does.
    EXPECT_EQ(testenv::open_descriptor_count(), descriptors)
        << "descriptors left open by a run that returned " << status;
    *err = testing::internal::GetCapturedStderr();
    return status;
  }
};

// n = 1 is the output name, which ends the program (tested below); from 2
// on every allocation point of the run is failed once, until the run
// succeeds with no failure left to inject. Each failure gives a status and
// its message, leaves no file behind, releases everything and ends no
// process.
TEST_P(RunAllocTest, EveryAllocationFailsCleanly) {
  const bool interlaced = GetParam().interlaced;
  std::set<int> statuses;
  long n = 2;
  for (;; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    Allocator& alloc = ctx_->alloc;
    const rwpng_info& image = ctx_->image;
    long live_before = alloc.live();
    alloc.fail_at(n);
    std::string err;
    int status = run(&err);
    bool injected = alloc.count() >= n;
    alloc.fail_at(0);
    EXPECT_EQ(alloc.live(), live_before) << "blocks leaked";
    EXPECT_EQ(image.rgba_data, nullptr);
    EXPECT_EQ(image.row_pointers, nullptr);
    EXPECT_EQ(image.indexed_data, nullptr);
    EXPECT_EQ(image.png_ptr, nullptr);
    EXPECT_EQ(image.animation.frames, nullptr);
    EXPECT_EQ(ctx_->end_status, 0);
    if (!injected) {
      ASSERT_EQ(status, 0) << err;
      break;
    }
    // A failure the run absorbs would be fine, but none exists today.
    ASSERT_NE(status, 0) << "allocation failure went unnoticed";
    statuses.insert(status);
    EXPECT_TRUE(is_expected_message(status, err))
        << "status " << status << ": " << err;
    EXPECT_EQ(files(), std::vector<std::string>{"in.png"})
        << "status " << status;
    ASSERT_LT(n, 1000) << "the run never succeeds";
  }
  std::cout << "allocation points walked (" << (interlaced ? "" : "non-")
            << "interlaced): " << n - 1 << "\n";
  // The run allocates at least the name, pixels, row pointers and indices,
  // and every layer's out-of-memory path was reached; the write failures
  // come from the path that the interlacing selects.
  EXPECT_GT(n, 4);
  std::set<int> reached = {
      TONAQ_NO_INDEX_MEMORY, RWPNG_READ_NO_MEMORY, RWPNG_READ_ERROR,
      RWPNG_WRITE_NO_MEMORY, RWPNG_WRITE_INIT_ERROR,
      interlaced ? RWPNG_WRITE_ALL_ERROR : RWPNG_WRITE_ROW_ERROR};
  // An animation's frames and its end are written after the image data,
  // one by one, whatever the interlacing.
  if (GetParam().animated) reached.insert(RWPNG_WRITE_ROW_ERROR);
  EXPECT_EQ(statuses, reached);
  std::optional<fixture::Image> out =
      fixture::decode(fixture::read_file(output_));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->interlaced, interlaced);
  if (GetParam().animated) {
    std::optional<fixture::Animation> frames =
        fixture::decode_animation(fixture::read_file(output_));
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->frames.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RunAllocTest,
    testing::Values(AllocCase{false, 1, 16}, AllocCase{true, 1, 16},
                    AllocCase{false, 1, 64}, AllocCase{true, 1, 64},
                    AllocCase{false, 3, 256}, AllocCase{true, 3, 256},
                    AllocCase{false, 1, 16, true}, AllocCase{true, 1, 16, true},
                    AllocCase{false, 1, 256, true}, AllocCase{true, 1, 256, true}),
    [](const testing::TestParamInfo<AllocCase>& info) {
      return std::string(info.param.animated ? "Animated" : "") +
             (info.param.interlaced ? "Interlaced" : "Plain") +
             (info.param.colours == 16 ? "Network" : "Exact") +
             std::to_string(info.param.colours) + "Factor" +
             std::to_string(info.param.sample_factor);
    });

// The output name cannot be allocated: the run says so, closes the input
// and returns with the process to end with status 1, which the entry does.
// The input is open by then, the output name the first allocation.
TEST(RunAlloc, OutputNameEndsTheProgramWithStatus1) {
  std::string dir = testenv::make_temp_dir();
  std::string input = dir + "/in.png";
  fixture::write_file(input, fixture::encode(fixture::test_picture({7, 5})));
  testctx::OwnedContext ctx;
  ctx->alloc.fail_at(1);
  testing::internal::CaptureStderr();
  const int descriptors = testenv::open_descriptor_count();
  int status =
      tonaq(ctx.get(), input.c_str(), "-kv8.png", nullptr, 1, 16, 0, 0, 0);
  EXPECT_EQ(testenv::open_descriptor_count(), descriptors);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  error:  out of memory, cannot allocate output file name\n");
  EXPECT_NE(status, 0);
  EXPECT_EQ(ctx->end_status, 1);
  EXPECT_EQ(ctx->alloc.live(), 0);
  EXPECT_EQ(testenv::list_dir(dir), std::vector<std::string>{"in.png"});
}

}  // namespace
}  // namespace tq
