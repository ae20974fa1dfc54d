// SPDX-License-Identifier: MIT
// Files converted several at once in-process, where the command line ends
// the process at a file: no memory for its output name (status 1), or a
// libpng error with no recovery point (99). The earlier files end as one
// after another would, no later file takes its name or prints anything,
// and nothing of the files in flight is left, on both output paths.
#include "tonaq/file_batch.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "context_fixture.h"
#include "png_io/guard.h"
#include "test_env.h"
#include "tonaq/context.h"
#include "tonaq/entry.h"
#include "tonaq/run.h"

namespace tq {
namespace {

enum class Ending { kNoNameMemory, kUnrecoverable };

struct EndCase {
  Ending ending;
  bool named;  // the named fallback instead of unnamed files
  int jobs;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << (c.ending == Ending::kNoNameMemory ? "no memory for a name"
                                            : "libpng fatal")
      << (c.named ? ", named fallback" : ", unnamed files") << ", " << c.jobs
      << " jobs";
}

using testctx::FatalHook;
using testctx::fail_while_mapping;

// Makes the file `ending_file` end the program as `ending` says, in
// whichever context converts it; every file on the named fallback when
// `named`.
struct Faults {
  Ending ending;
  bool named;
  int ending_file;
  FatalHook fatal;

  void arm(Context* ctx) {
    if (ending == Ending::kNoNameMemory) {
      // The output name is the file's first allocation.
      ctx->alloc.fail_at(1);
    } else {
      fatal.png_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING,
                                              &ctx->image, nullptr, nullptr);
      ctx->progress = Progress{fail_while_mapping, &fatal};
    }
  }
  ~Faults() {
    if (fatal.png_ptr) png_destroy_write_struct(&fatal.png_ptr, nullptr);
  }
};

void before_file(Context* ctx, int file, void* user) {
  Faults* faults = static_cast<Faults*>(user);
  ctx->alloc.fail_at(0);
  ctx->progress = Progress{};
  ctx->file.output.force_named_temp(faults->named);
  if (file == faults->ending_file) faults->arm(ctx);
}

class FileBatchEnd
    : public testenv::InScratchDir<testing::TestWithParam<EndCase>> {
 protected:
  void SetUp() override {
    for (int k = 0; k < kFiles; ++k) {
      names_.push_back(at("in" + std::to_string(k) + ".png"));
      write_png("in" + std::to_string(k) + ".png",
                fixture::gradient_image(
                    {60 + 7 * static_cast<uint32_t>(k), 300, 6, k % 3 == 1},
                    static_cast<uint32_t>(k)));
    }
    mkdir(at("out").c_str(), 0755);
    mkdir(at("ref").c_str(), 0755);
  }

  static const int kFiles = 10;
  std::vector<std::string> names_;
};

TEST_P(FileBatchEnd, NoLaterFileTakesItsNameOrPrints) {
  const EndCase& c = GetParam();
  const int k = 4;
  RunSettings settings;
  settings.verbose = 1;

  // One after another: the files before k, then k alone with its fault.
  std::vector<std::string> serial_args = {"tonaq", "-v", "-d", at("ref")};
  for (int i = 0; i < k; ++i) serial_args.push_back(names_[i]);
  std::vector<char*> argv;
  for (std::string& arg : serial_args) argv.push_back(arg.data());
  testctx::OwnedContext serial;
  testing::internal::CaptureStderr();
  ASSERT_EQ(
      tonaq_entry(serial.get(), static_cast<int>(argv.size()), argv.data()), 0);
  std::string expected = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(
      expected.ends_with("No errors detected while quantizing 4 images.\n"));
  expected.resize(expected.rfind("No errors"));
  {
    Faults alone{c.ending, c.named, k, {}};
    testctx::OwnedContext ctx;
    before_file(ctx.get(), k, &alone);
    testing::internal::CaptureStderr();
    report_start(&ctx->messages, names_[k].c_str());
    tonaq(ctx.get(), names_[k].c_str(), kDefaultSuffix, at("ref").c_str(), 3,
          256, 1, 0, 0);
    expected += testing::internal::GetCapturedStderr();
    ASSERT_NE(ctx->end_status, 0);
  }

  const std::string out = at("out");
  settings.out_dir = out.c_str();
  std::vector<char*> files;
  for (std::string& name : names_) files.push_back(name.data());
  Faults faults{c.ending, c.named, k, {}};
  FileBatchHooks hooks{before_file, &faults};
  BatchResult result{};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(convert_files_at_once(settings, files.data(), kFiles, c.jobs,
                                    &result, &hooks));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(result.end_status,
            c.ending == Ending::kNoNameMemory ? 1 : RWPNG_UNRECOVERABLE);
  EXPECT_EQ(result.failures, 1);
  // Exactly the outputs of the files before k, as one after another wrote
  // them, and no hidden name of a file in flight.
  EXPECT_EQ(testenv::list_dir(out), testenv::list_dir(at("ref")));
  for (const std::string& name : testenv::list_dir(at("ref")))
    EXPECT_EQ(testenv::read_text(out + "/" + name),
              testenv::read_text(at("ref/" + name)))
        << name;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, FileBatchEnd,
    testing::Values(EndCase{Ending::kNoNameMemory, false, 2},
                    EndCase{Ending::kNoNameMemory, true, 8},
                    EndCase{Ending::kUnrecoverable, false, 8},
                    EndCase{Ending::kUnrecoverable, true, 2},
                    EndCase{Ending::kUnrecoverable, true, 8}));

// A file whose name an earlier file has taken by its turn is refused as at
// its start, one after another: its fatal end never came, and the batch
// goes on.
TEST(FileBatch, ARefusalAtTheTurnComesBeforeAFatalEnd) {
  const std::string dir = testenv::make_temp_dir();
  std::vector<std::string> names = {dir + "/a.png", dir + "/b.png",
                                    dir + "/a.png", dir + "/c.png"};
  for (const char* name : {"a", "b", "c"})
    fixture::write_file(
        dir + "/" + name + ".png",
        fixture::encode(fixture::gradient_image({90, 200, 6, false}, 1)));
  mkdir((dir + "/out").c_str(), 0755);
  const std::string out = dir + "/out";
  RunSettings settings;
  settings.out_dir = out.c_str();
  std::vector<char*> files;
  for (std::string& name : names) files.push_back(name.data());
  Faults faults{Ending::kUnrecoverable, false, 2, {}};
  FileBatchHooks hooks{before_file, &faults};
  BatchResult result{};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(
      convert_files_at_once(settings, files.data(), 4, 4, &result, &hooks));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  error:  " + out + "/a-kv8.png exists; not overwriting\n");
  EXPECT_EQ(result.end_status, 0);
  EXPECT_EQ(result.failures, 1);
  EXPECT_EQ(testenv::list_dir(out),
            (std::vector<std::string>{"a-kv8.png", "b-kv8.png", "c-kv8.png"}));
}

}  // namespace
}  // namespace tq
