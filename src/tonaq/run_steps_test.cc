// SPDX-License-Identifier: MIT
// The run's steps apart, as a batch or a library uses them: pixels in,
// palette and indices out, exactly as the command line writes them; the
// progress hook through whole runs; and the fatal end of a libpng error
// with no recovery point, which leaves nothing behind and ends no process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/status.h"
#include "context_fixture.h"
#include "png_fixture.h"
#include "png_io/guard.h"
#include "progress_log.h"
#include "test_env.h"
#include "tonaq/run.h"

namespace tq {
namespace {

using Bytes = std::vector<uint8_t>;

using testctx::command_line;
using testctx::convert;
using testctx::Converted;
using testctx::fail_while_mapping;
using testctx::FatalHook;

struct PixelCase {
  const char* name;
  fixture::Image image;  // 8-bit RGBA
  int colours;
  int factor;
};

std::vector<PixelCase> pixel_cases() {
  fixture::Image few =
      fixture::make_image({13, 7, 6}, [](uint32_t x, uint32_t y) {
        return fixture::Pixel{uint16_t((x % 3) * 90), uint16_t(y % 2 * 200), 40,
                              uint16_t(x == 0 ? 0 : 255)};
      });
  return {
      {"network, 64 colours", fixture::gradient_image({41, 29, 6}, 3), 64, 1},
      {"network, 256 colours", fixture::noise_image({40, 30, 6}, 7), 256, 3},
      {"own colours kept", few, 256, 3},
      {"picture with clear corner, 16 colours",
       fixture::test_picture({37, 19, 6}), 16, 2},
  };
}

// take_pixels, quantize_image, palette_entries and map_image give the
// palette (PLTE with tRNS's alphas) and indices of the command line's
// output for an 8-bit RGBA PNG of the same pixels, rows padded apart on
// both sides, and print what it prints between its first and last line.
TEST(RunSteps, PixelsInGivePaletteAndIndicesOfTheCommandLine) {
  testctx::OwnedContext ctx;
  ctx->messages.keep_in_memory();
  for (const PixelCase& c : pixel_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes png = fixture::encode(c.image);
    testenv::Result want = command_line(png, c.colours, c.factor);
    ASSERT_EQ(want.exit_code, 0) << want.err;
    std::optional<fixture::Image> out =
        fixture::decode(testenv::as_bytes(want.out));
    ASSERT_TRUE(out);

    const uint32_t w = c.image.width, h = c.image.height;
    const Bytes rgba = fixture::to_rgba8(c.image);
    const size_t in_stride = 4 * size_t{w} + 12, out_stride = w + 5;
    Bytes padded(in_stride * h, 0xA5);
    for (uint32_t y = 0; y < h; ++y)
      std::copy(rgba.begin() + 4 * size_t{w} * y,
                rgba.begin() + 4 * size_t{w} * (y + 1),
                padded.begin() + in_stride * y);

    ctx->messages.clear();
    begin_file(ctx.get());
    ASSERT_EQ(take_pixels(ctx.get(), padded.data(), w, h, in_stride), 0);
    ASSERT_EQ(quantize_image(ctx.get(), c.factor, c.colours, 1), 0);
    uint8_t palette[1024];
    int count = palette_entries(ctx.get(), palette);
    Bytes indices(out_stride * h, 0xEE);
    map_image(ctx.get(), indices.data(), out_stride);
    end_file(ctx.get(), 0);
    EXPECT_EQ(ctx->alloc.live(), 0);

    ASSERT_EQ(static_cast<size_t>(count), out->plte.size() / 3);
    for (int k = 0; k < count; ++k) {
      SCOPED_TRACE("entry " + std::to_string(k));
      EXPECT_EQ(palette[4 * k], out->plte[3 * k]);
      EXPECT_EQ(palette[4 * k + 1], out->plte[3 * k + 1]);
      EXPECT_EQ(palette[4 * k + 2], out->plte[3 * k + 2]);
      EXPECT_EQ(palette[4 * k + 3],
                size_t(k) < out->trns.size() ? out->trns[k] : uint8_t{255});
    }
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(indices[out_stride * y + x], out->samples[size_t{w} * y + x])
            << "pixel " << x << ", " << y;
    for (uint32_t y = 0; y < h; ++y)
      for (size_t x = w; x < out_stride; ++x)
        ASSERT_EQ(indices[out_stride * y + x], 0xEE) << "past row " << y;

    const std::string head = "  quantizing: stdin \n";
    const std::string tail = "No errors detected while quantizing 1 image.\n";
    EXPECT_EQ(head + ctx->messages.text() + tail, want.err);
  }
}

// The phases of one run in order, each from 0 to 1 without falling; the
// mapping told after every hundredth of its rows (in whole rows), the
// frames' rows among them. The hook changes no byte and no
// message.
TEST(RunSteps, ProgressGoesThroughThePhasesAndChangesNothing) {
  fixture::Animation animation;
  animation.default_image = fixture::gradient_image({30, 40, 6}, 9);
  animation.frames.push_back(fixture::Frame{});
  for (uint32_t k = 1; k < 4; ++k) {
    fixture::Frame frame;
    frame.x_offset = k;
    frame.image = fixture::gradient_image({20, 30, 6}, 9 + k);
    animation.frames.push_back(frame);
  }
  struct Case {
    const char* name;
    Bytes png;
    bool learns;
    uint64_t rows;
  };
  const Case cases[] = {
      {"trained, row by row",
       fixture::encode(fixture::gradient_image({50, 333, 6}, 1)), true, 333},
      {"trained, interlaced",
       fixture::encode(fixture::gradient_image({50, 77, 6, true}, 2)), true,
       77},
      {"own colours",
       fixture::encode(fixture::make_image(
           {8, 250, 6},
           [](uint32_t x, uint32_t y) {
             return fixture::Pixel{uint16_t(x * 30), uint16_t(y % 3), 7, 255};
           })),
       false, 250},
      {"animation", fixture::encode_animation(animation), true, 40 + 3 * 30},
  };
  testctx::OwnedContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->progress = Progress{};
    Converted quiet = convert(ctx.get(), c.png, 256, 3, 1);
    ASSERT_EQ(quiet.status, 0) << quiet.messages;
    testctx::ProgressLog log;
    const std::vector<testctx::ProgressReport>& reports = log.reports;
    ctx->progress = log.hook();
    Converted told = convert(ctx.get(), c.png, 256, 3, 1);
    ctx->progress = Progress{};
    EXPECT_EQ(told.status, 0);
    EXPECT_EQ(told.out, quiet.out);
    EXPECT_EQ(told.messages, quiet.messages);

    std::vector<int> phases;
    for (size_t k = 0; k < reports.size(); ++k) {
      const testctx::ProgressReport& r = reports[k];
      bool starts = phases.empty() || phases.back() != r.phase;
      if (starts) {
        EXPECT_EQ(r.fraction, 0.0) << "phase " << r.phase;
        if (k > 0) {
          EXPECT_EQ(reports[k - 1].fraction, 1.0) << "phase " << phases.back();
        }
        phases.push_back(r.phase);
        continue;
      }
      EXPECT_GE(r.fraction, reports[k - 1].fraction);
      if (r.phase == PROGRESS_MAPPING) {
        // A hundredth of the rows, rounded up to whole rows.
        double most = static_cast<double>((c.rows + 99) / 100) /
                      static_cast<double>(c.rows);
        EXPECT_LE(r.fraction - reports[k - 1].fraction, most + 1e-12)
            << "report " << k;
      }
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().fraction, 1.0);
    std::vector<int> expected = {PROGRESS_READING, PROGRESS_MAPPING};
    if (c.learns) expected.insert(expected.begin() + 1, PROGRESS_LEARNING);
    EXPECT_EQ(phases, expected);
  }
}

// A libpng error that comes when no operation's recovery point is armed
// (here from the progress hook, between two row writes, with the writer
// alive): the run ends the file at its top frame with the two lines of
// the layer, the output removed, every block and descriptor released, and
// ctx->end_status 99 for the caller to end with; the context then goes on
// with the next file.
class RunFatal : public testenv::InScratchDir<testing::TestWithParam<bool>> {};

TEST_P(RunFatal, LibpngErrorWithNoRecoveryPointEndsTheFileNotTheProcess) {
  const bool interlaced = GetParam();
  write_png("in.png", fixture::gradient_image({40, 300, 6, interlaced}, 4));
  testctx::OwnedContext ctx;
  FatalHook hook{png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx->image,
                                         nullptr, nullptr)};
  ASSERT_NE(hook.png_ptr, nullptr);
  const std::string lines =
      "rwpng libpng error: late\n"
      "rwpng severe error:  jmpbuf not recoverable; terminating.\n";
  const std::string input = at("in.png");
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named output" : "filter");
    hook.fired = false;
    ctx->progress = Progress{fail_while_mapping, &hook};
    const int descriptors = testenv::open_descriptor_count();
    int status;
    std::string messages;
    if (named) {
      testing::internal::CaptureStderr();
      status =
          tonaq(ctx.get(), input.c_str(), "-kv8.png", nullptr, 3, 256, 0, 0, 0);
      messages = testing::internal::GetCapturedStderr();
    } else {
      Converted c = convert(ctx.get(), fixture::read_file(input), 256, 3, 0);
      status = c.status;
      messages = c.messages;
      ctx->messages.to_standard_error();
    }
    EXPECT_TRUE(hook.fired);
    EXPECT_EQ(status, RWPNG_UNRECOVERABLE);
    EXPECT_EQ(ctx->end_status, RWPNG_UNRECOVERABLE);
    EXPECT_EQ(messages, lines);
    EXPECT_EQ(ctx->alloc.live(), 0);
    EXPECT_EQ(ctx->image.png_ptr, nullptr);
    EXPECT_EQ(ctx->image.rgba_data, nullptr);
    EXPECT_EQ(ctx->image.fatal_armed, 0);
    EXPECT_EQ(testenv::open_descriptor_count(), descriptors);
    EXPECT_EQ(files(), std::vector<std::string>{"in.png"});

    // The same context converts the next file as a fresh one would.
    ctx->progress = Progress{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        tonaq(ctx.get(), input.c_str(), "-kv8.png", nullptr, 3, 256, 0, 0, 0),
        0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx->end_status, 0);
    EXPECT_EQ(files(), (std::vector<std::string>{"in-kv8.png", "in.png"}));
    std::remove(at("in-kv8.png").c_str());
  }
  png_destroy_write_struct(&hook.png_ptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Writes, RunFatal, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Interlaced" : "RowByRow";
                         });

}  // namespace
}  // namespace tq
