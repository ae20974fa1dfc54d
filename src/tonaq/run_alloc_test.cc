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

#include "png_fixture.h"
#include "png_io/alloc.h"
#include "test_env.h"
#include "tonaq/run.h"

namespace tq {
namespace {

// A small RGBA image with a gradient and a translucent half.
fixture::Image small_image(bool interlaced) {
  fixture::Image image;
  image.width = 7;
  image.height = 5;
  image.colour_type = 6;
  image.interlaced = interlaced;
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      image.samples.push_back(static_cast<uint16_t>(x * 36));
      image.samples.push_back(static_cast<uint16_t>(y * 60));
      image.samples.push_back(static_cast<uint16_t>((x ^ y) * 30));
      image.samples.push_back(static_cast<uint16_t>(x < 3 ? 255 : 100));
    }
  }
  return image;
}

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
    case 24:
      return err == read_error ||
             err == "palmill readpng:  unable to allocate image data\n" + read_error ||
             err == "palmill readpng:  unable to allocate row pointers\n" + read_error;
    case 25:
      return libpng_line_then(err, read_error);
    case 17:
      return err == "  insufficient memory for indexed data and/or row pointers\n";
    case 34:
      return err == init_error;
    case 35:
      return libpng_line_then(err, init_error);
    case 45:
    case 55:
      return libpng_line_then(err, "");
    default:
      return false;
  }
}

// Interlacing, and the palette size: 16 trains the network on the image's
// 35 colours, 64 keeps them exactly.
using AllocParam = std::tuple<bool, int>;

class RunAllocTest : public testing::TestWithParam<AllocParam> {
 protected:
  std::string dir_ = testenv::make_temp_dir();
  std::string input_ = dir_ + "/in.png";
  std::string output_ = dir_ + "/in-kv8.png";

  void SetUp() override {
    fixture::write_file(input_,
                        fixture::encode(small_image(std::get<0>(GetParam()))));
  }
  void TearDown() override { alloc_fail_at(0); }

  int run(std::string* err) {
    testing::internal::CaptureStderr();
    int colours = std::get<1>(GetParam());
    int status = tonaq(input_.c_str(), "-kv8.png", nullptr, 1, colours, 0, 0, 0);
    *err = testing::internal::GetCapturedStderr();
    return status;
  }
};

// n = 1 is the output name, which ends the program (tested below); from 2
// on every allocation point of the run is failed once, until the run
// succeeds with no failure left to inject.
TEST_P(RunAllocTest, EveryAllocationFailsCleanly) {
  const bool interlaced = std::get<0>(GetParam());
  std::set<int> statuses;
  long n = 2;
  for (;; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    long live_before = alloc_live();
    alloc_fail_at(n);
    std::string err;
    int status = run(&err);
    bool injected = alloc_count() >= n;
    alloc_fail_at(0);
    EXPECT_EQ(alloc_live(), live_before) << "blocks leaked";
    EXPECT_EQ(rwpng_image.rgba_data, nullptr);
    EXPECT_EQ(rwpng_image.row_pointers, nullptr);
    EXPECT_EQ(rwpng_image.indexed_data, nullptr);
    EXPECT_EQ(rwpng_image.png_ptr, nullptr);
    if (!injected) {
      ASSERT_EQ(status, 0) << err;
      break;
    }
    // A failure the run absorbs would be fine, but none exists today.
    ASSERT_NE(status, 0) << "allocation failure went unnoticed";
    statuses.insert(status);
    EXPECT_TRUE(is_expected_message(status, err))
        << "status " << status << ": " << err;
    EXPECT_EQ(testenv::list_dir(dir_), std::vector<std::string>{"in.png"})
        << "status " << status;
    ASSERT_LT(n, 2000) << "the run never succeeds";
  }
  std::cout << "allocation points walked (" << (interlaced ? "" : "non-")
            << "interlaced): " << n - 1 << "\n";
  // Every layer's out-of-memory path was reached; the write failures come
  // from the path that the interlacing selects.
  std::set<int> reached = {17, 24, 25, 34, 35, interlaced ? 45 : 55};
  EXPECT_EQ(statuses, reached);
  std::optional<fixture::Image> out =
      fixture::decode(fixture::read_file(output_));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->interlaced, interlaced);
}

INSTANTIATE_TEST_SUITE_P(
    InterlacingAndPath, RunAllocTest,
    testing::Combine(testing::Bool(), testing::Values(16, 64)),
    [](const testing::TestParamInfo<AllocParam>& info) {
      return std::string(std::get<0>(info.param) ? "Interlaced" : "Plain") +
             (std::get<1>(info.param) == 16 ? "Network" : "Exact");
    });

TEST(RunAllocDeathTest, OutputNameEndsTheProgramWithStatus1) {
  std::string dir = testenv::make_temp_dir();
  std::string input = dir + "/in.png";
  fixture::write_file(input, fixture::encode(small_image(false)));
  // The input is open by then, the output name the first allocation.
  EXPECT_EXIT(
      {
        alloc_fail_at(1);
        tonaq(input.c_str(), "-kv8.png", nullptr, 1, 16, 0, 0, 0);
      },
      testing::ExitedWithCode(1),
      "^  error:  out of memory, cannot allocate output file name\n$");
  EXPECT_EQ(testenv::list_dir(dir), std::vector<std::string>{"in.png"});
}

}  // namespace
}  // namespace tq
