// SPDX-License-Identifier: MIT
// The C API against the command line it stands for: for every input, the
// status, the output bytes and the messages of tq_quantize_png are those of
// `tonaq -v -n N -s S < input`, and the host's standard error stays silent.
#include "tonaq/tonaq_api.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "context_fixture.h"
#include "png_fixture.h"
#include "progress_log.h"
#include "test_env.h"

namespace {

struct ApiResult {
  int status = -1;
  std::string output;
  std::string messages;
  bool messages_null = false;
  std::string host_stderr;
};

// tq_quantize_png, or the same call in `ctx` when one is given.
ApiResult quantize(const std::vector<uint8_t>& png, int colours, int sample,
                   bool capture = true, tq::Context* ctx = nullptr) {
  ApiResult r;
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  size_t out_len = 1;
  char* messages = nullptr;
  if (capture) testing::internal::CaptureStderr();
  r.status = ctx ? tq::quantize_png_in(ctx, png.data(), png.size(), colours,
                                       sample, &out, &out_len, &messages)
                 : tq_quantize_png(png.data(), png.size(), colours, sample,
                                   &out, &out_len, &messages);
  if (capture) r.host_stderr = testing::internal::GetCapturedStderr();
  if (out) r.output.assign(reinterpret_cast<char*>(out), out_len);
  EXPECT_EQ(out == nullptr, r.status != 0) << "output only on success";
  r.messages_null = messages == nullptr;
  if (messages) r.messages = messages;
  tq_release(out);
  tq_release(messages);
  return r;
}

void expect_same_as_native(const std::vector<uint8_t>& png, int colours,
                           int sample) {
  SCOPED_TRACE("-n " + std::to_string(colours) + " -s " +
               std::to_string(sample));
  ApiResult got = quantize(png, colours, sample);
  testenv::Result want = testctx::command_line(png, colours, sample);
  EXPECT_EQ(got.host_stderr, "");
  EXPECT_FALSE(got.messages_null);
  EXPECT_EQ(got.messages, want.err);
  EXPECT_EQ(got.output, want.out);
  // One input: the exit status is 1 when it failed, whatever its status.
  EXPECT_EQ(got.status != 0, want.exit_code != 0);
}

struct Input {
  const char* name;
  std::vector<uint8_t> png;
};

std::vector<Input> good_inputs() {
  using fixture::Layout;
  return {
      {"noise RGBA", fixture::encode(fixture::noise_image({40, 30, 6}, 7))},
      {"picture, interlaced",
       fixture::encode(fixture::test_picture({48, 20, 6, true}))},
      {"few colours, kept exactly",
       fixture::encode(fixture::make_image(
           {9, 5, 2},
           [](uint32_t x, uint32_t) {
             return fixture::Pixel{uint16_t(x % 3 * 100), 20, 30, 0};
           }))},
      {"16-bit grey with a key",
       fixture::encode(fixture::with_trns(
           fixture::noise_image({17, 13, 0, false, 16}, 3), {0x12, 0x34}))},
  };
}

TEST(TonaqApi, GoodInputsGiveTheCommandLinesBytesAndMessages) {
  // Out-of-range numbers too: the -n messages and the clamped palette.
  const int settings[][2] = {{256, 3}, {64, 1}, {2, 10}, {300, 3}, {0, 2}};
  for (const Input& input : good_inputs()) {
    SCOPED_TRACE(input.name);
    for (const auto& s : settings) expect_same_as_native(input.png, s[0], s[1]);
  }
}

TEST(TonaqApi, BadInputsGiveTheCommandLinesStatusAndMessages) {
  std::vector<uint8_t> good =
      fixture::encode(fixture::noise_image({40, 30, 6}, 7));
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> corrupt = good;
  corrupt[good.size() / 2] ^= 0x55;  // inside IDAT: its CRC no longer holds
  const Input inputs[] = {
      {"empty", {}},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
      {"truncated", truncated},
      {"corrupt", corrupt},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    ApiResult got = quantize(input.png, 256, 3);
    EXPECT_NE(got.status, 0);
    EXPECT_GE(got.status, 21);
    expect_same_as_native(input.png, 256, 3);
  }
  ApiResult not_png = quantize(inputs[1].png, 256, 3);
  EXPECT_EQ(not_png.status, 21);

  // A sample factor below 1 ends the command line before any run.
  ApiResult bad_factor = quantize(good, 256, 0);
  EXPECT_EQ(bad_factor.status, 1);
  expect_same_as_native(good, 256, 0);
}

// With a progress function the call hears its phases in order, each from
// 0 to 1, and gives what tq_quantize_png gives, byte for byte; a null one
// is no function at all.
TEST(TonaqApi, ProgressIsToldAndChangesNothing) {
  for (const Input& input : good_inputs()) {
    SCOPED_TRACE(input.name);
    const ApiResult plain = quantize(input.png, 64, 1, false);
    testctx::ProgressLog log;
    unsigned char* out = nullptr;
    size_t out_len = 0;
    char* messages = nullptr;
    int status = tq_quantize_png_progress(input.png.data(), input.png.size(),
                                          64, 1, log.hook().report, &log, &out,
                                          &out_len, &messages);
    EXPECT_EQ(status, plain.status);
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(std::string(messages), plain.messages);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), out_len), plain.output);
    tq_release(out);
    tq_release(messages);
    ASSERT_FALSE(log.reports.empty());
    EXPECT_EQ(log.reports.front().phase, 0);
    EXPECT_EQ(log.reports.front().fraction, 0.0);
    EXPECT_EQ(log.reports.back().phase, 2);
    EXPECT_EQ(log.reports.back().fraction, 1.0);
    for (size_t k = 1; k < log.reports.size(); ++k) {
      const testctx::ProgressReport& a = log.reports[k - 1];
      const testctx::ProgressReport& b = log.reports[k];
      EXPECT_TRUE(b.phase > a.phase ||
                  (b.phase == a.phase && b.fraction >= a.fraction))
          << "report " << k;
    }
  }
  unsigned char* out = nullptr;
  size_t out_len = 0;
  char* messages = nullptr;
  const std::vector<uint8_t> png = good_inputs()[0].png;
  EXPECT_EQ(tq_quantize_png_progress(png.data(), png.size(), 64, 1, nullptr,
                                     nullptr, &out, &out_len, &messages),
            0);
  tq_release(out);
  tq_release(messages);
}

TEST(TonaqApi, TwoThreadsAtOnceGetTheirOwnResults) {
  std::vector<Input> inputs = good_inputs();
  std::vector<ApiResult> alone;
  for (const Input& input : inputs)
    alone.push_back(quantize(input.png, 64, 1, false));
  // Each thread runs every input several times, in opposite orders.
  const int rounds = 3;
  std::vector<ApiResult> got[2];
  auto work = [&](int t) {
    for (int r = 0; r < rounds; ++r)
      for (size_t i = 0; i < inputs.size(); ++i) {
        size_t k = t == 0 ? i : inputs.size() - 1 - i;
        got[t].push_back(quantize(inputs[k].png, 64, 1, false));
      }
  };
  std::thread first(work, 0);
  std::thread second(work, 1);
  first.join();
  second.join();
  for (int t = 0; t < 2; ++t)
    for (size_t j = 0; j < got[t].size(); ++j) {
      size_t i = j % inputs.size();
      size_t k = t == 0 ? i : inputs.size() - 1 - i;
      SCOPED_TRACE(std::string(inputs[k].name) + " on thread " +
                   std::to_string(t));
      EXPECT_EQ(got[t][j].status, alone[k].status);
      EXPECT_EQ(got[t][j].output, alone[k].output);
      EXPECT_EQ(got[t][j].messages, alone[k].messages);
    }
}

// Each allocation of the call's context fails once, in turn: the call
// still returns, with a status, no output, its messages, every block
// released and nothing on the host's standard error. (The buffers of the
// memory streams and of the messages come from the C library and are not
// counted.)
TEST(TonaqApi, EveryFailedAllocationGivesAStatusAndItsMessages) {
  std::vector<uint8_t> png =
      fixture::encode(fixture::test_picture({48, 20, 6, true}));
  const ApiResult good = quantize(png, 64, 3);
  ASSERT_EQ(good.status, 0);
  testctx::OwnedContext ctx;
  int failures = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    long live = ctx->alloc.live();
    ctx->alloc.fail_at(n);
    ApiResult got = quantize(png, 64, 3, true, ctx.get());
    ctx->alloc.fail_at(0);
    EXPECT_EQ(ctx->alloc.live(), live);
    EXPECT_EQ(got.host_stderr, "");
    if (got.status == 0) {
      EXPECT_EQ(got.output, good.output);
      break;
    }
    ++failures;
    EXPECT_TRUE(got.output.empty());
    EXPECT_TRUE(got.messages.ends_with(
        "There were errors quantizing 1 file out of a total of 1 file.\n"))
        << got.messages;
    ASSERT_LT(n, 1000) << "the run never got through";
  }
  EXPECT_GT(failures, 3);
}

// The API collects the messages only if every message goes through the
// context's sink: a direct use of stderr in the program's sources (not in
// its tests, benchmarks, fuzz targets or literal reference kernels, nor in
// the sink itself, the one place that writes there) would print on the
// host's standard error and be missing from the messages.
TEST(TonaqApi, NoProgramSourceWritesToStderrItself) {
  namespace fs = std::filesystem;
  auto is_program_source = [](const fs::path& path) {
    std::string stem = path.stem().string();
    if (path.extension() != ".cc" && path.extension() != ".c") return false;
    for (const char* tail : {"_test", "_bench", "_fuzz", "_literal"})
      if (stem.ends_with(tail)) return false;
    return stem != "bench_main" && stem != "message_sink";
  };
  // "stderr" as a word of its own, not part of a longer name.
  auto names_stderr = [](const std::string& code) {
    auto word = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    for (size_t at = code.find("stderr"); at != std::string::npos;
         at = code.find("stderr", at + 1)) {
      bool starts = at == 0 || !word(code[at - 1]);
      bool ends = at + 6 == code.size() || !word(code[at + 6]);
      if (starts && ends) return true;
    }
    return false;
  };
  int scanned = 0;
  for (const auto& entry :
       fs::recursive_directory_iterator(testenv::source_dir() + "/src")) {
    if (!is_program_source(entry.path())) continue;
    ++scanned;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      EXPECT_FALSE(names_stderr(line.substr(0, line.find("//"))))
          << entry.path().string() << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(scanned, 10) << "the program's sources were not found";
}

// A null result pointer (or a null input of some length) is the caller's
// mistake: the call returns 1 at once and writes through none of them.
TEST(TonaqApi, NullPointersAreRefusedAndNothingIsWritten) {
  std::vector<uint8_t> png = fixture::encode(fixture::test_picture({4, 4}));
  struct Case {
    const char* what;
    bool null_in, null_out, null_out_len, null_messages;
  };
  const Case cases[] = {
      {"out", false, true, false, false},
      {"out_len", false, false, true, false},
      {"messages", false, false, false, true},
      {"in", true, false, false, false},
      {"all", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char* out = reinterpret_cast<unsigned char*>(&png);
    size_t out_len = 12345;
    char* messages = reinterpret_cast<char*>(&png);
    testing::internal::CaptureStderr();
    int status = tq_quantize_png(c.null_in ? nullptr : png.data(), png.size(),
                                 256, 3, c.null_out ? nullptr : &out,
                                 c.null_out_len ? nullptr : &out_len,
                                 c.null_messages ? nullptr : &messages);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status, TONAQ_BAD_ARGUMENT);
    EXPECT_EQ(out, reinterpret_cast<unsigned char*>(&png));
    EXPECT_EQ(out_len, 12345u);
    EXPECT_EQ(messages, reinterpret_cast<char*>(&png));
  }
  // An empty input needs no bytes: null is as good as any pointer there.
  ApiResult empty = quantize({}, 256, 3);
  unsigned char* out = nullptr;
  size_t out_len = 0;
  char* messages = nullptr;
  EXPECT_EQ(tq_quantize_png(nullptr, 0, 256, 3, &out, &out_len, &messages),
            empty.status);
  EXPECT_EQ(messages ? std::string(messages) : "", empty.messages);
  tq_release(messages);
}

TEST(TonaqApi, VersionAndDefaultsAreTheCommandLines) {
  testenv::Result v = testenv::run(testenv::tonaq_bin(), {"-V"});
  EXPECT_EQ(std::string(tq_version_text()), v.err);
  EXPECT_EQ(tq_default_colours(), 256);
  EXPECT_EQ(tq_default_sample_factor(), 3);
}

}  // namespace
