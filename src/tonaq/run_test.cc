// SPDX-License-Identifier: MIT
// The per-file run called in-process, where its status codes and the
// record it leaves behind can be seen directly.
#include "tonaq/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "context_fixture.h"
#include "png_fixture.h"
#include "test_env.h"

namespace tq {
namespace {

// One context for every file, as the program has for a batch.
testctx::OwnedContext context;

struct Outcome {
  int status;
  std::string err;
};

struct Settings {
  const char* suffix = "-kv8.png";
  const char* dir = nullptr;
  int sample_factor = 3;
  int colours = 256;
  int verbose = 0;
  int force = 0;
};

// Every call, on success and on each failure below, must close every
// descriptor it opened: a batch would otherwise run out of them.
Outcome run_file(const std::string& input, const Settings& s = {}) {
  testing::internal::CaptureStderr();
  const int descriptors = testenv::open_descriptor_count();
  int status = tonaq(context.get(), input.c_str(), s.suffix, s.dir,
                     s.sample_factor, s.colours, s.verbose, 0, s.force);
  EXPECT_EQ(testenv::open_descriptor_count(), descriptors)
      << "descriptors left open by a run that returned " << status;
  return {status, testing::internal::GetCapturedStderr()};
}

class RunTest : public testenv::InScratchDir<> {
 protected:
  std::string input_ = at("a.png");
  std::string output_ = at("a-kv8.png");

  void write_png_input(const fixture::Image& image) { write_png("a.png", image); }
};

// Nothing is read and nothing is written when the input cannot be opened.
TEST_F(RunTest, UnopenableInputFailsWith14) {
  std::string subdir = dir_ + "/sub.png";
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  for (const std::string& input : {dir_ + "/missing.png", subdir}) {
    SCOPED_TRACE(input);
    Outcome got = run_file(input);
    EXPECT_EQ(got.status, TONAQ_CANNOT_READ_INPUT);
    EXPECT_EQ(got.err, "  error: cannot open " + input + " for reading.");
    EXPECT_EQ(files(), std::vector<std::string>{"sub.png"});
  }
}

TEST_F(RunTest, ExistingOutputFailsWith15AndIsLeftAlone) {
  testenv::write_text(input_, "not a PNG");
  struct Case {
    const char* what;
    mode_t mode;
  };
  for (Case c : {Case{"readable", 0644}, Case{"mode 000", 0}}) {
    SCOPED_TRACE(c.what);
    testenv::write_text(output_, "old");
    ASSERT_EQ(chmod(output_.c_str(), c.mode), 0);
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, output_.c_str(), old_times, 0), 0);

    Outcome got = run_file(input_);
    EXPECT_EQ(got.status, TONAQ_OUTPUT_EXISTS);
    EXPECT_EQ(got.err, "  error:  " + output_ + " exists; not overwriting\n");
    struct stat st;
    ASSERT_EQ(stat(output_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    ASSERT_EQ(chmod(output_.c_str(), 0644), 0);
    EXPECT_EQ(testenv::read_text(output_), "old");
    EXPECT_EQ(files(), (std::vector<std::string>{"a-kv8.png", "a.png"}));
    ASSERT_EQ(unlink(output_.c_str()), 0);
  }
}

TEST_F(RunTest, DanglingLinkCountsAsExisting) {
  testenv::write_text(input_, "not a PNG");
  ASSERT_EQ(symlink("nowhere", output_.c_str()), 0);
  EXPECT_EQ(run_file(input_).status, TONAQ_OUTPUT_EXISTS);
  EXPECT_EQ(files(), (std::vector<std::string>{"a-kv8.png", "a.png"}));
}

// An output that cannot be created fails before the input is read: no read
// error follows the message, though the input is no PNG.
TEST_F(RunTest, UncreatableOutputFailsWith16BeforeReading) {
  testenv::write_text(input_, "not a PNG");
  Settings settings;
  std::string missing = dir_ + "/no/such";
  settings.dir = missing.c_str();
  Outcome got = run_file(input_, settings);
  EXPECT_EQ(got.status, TONAQ_CANNOT_WRITE_OUTPUT);
  EXPECT_EQ(got.err, "  error:  cannot open " + missing +
                         "/a-kv8.png for writing\n"
                         "  error:  cannot write " +
                         missing + "/a-kv8.png: No such file or directory\n");
  EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
}

// Run without privileges, for whom directory permissions apply; the input
// is no PNG, so no read error shows that it was never read.
TEST_F(RunTest, ReadOnlyDirectoryFailsWith16) {
  testenv::write_text(input_, "not a PNG");
  std::string locked = dir_ + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  testenv::ChildResult got = testenv::run_unprivileged([&](std::string* err) {
    Settings settings;
    settings.dir = locked.c_str();
    Outcome outcome = run_file(input_, settings);
    *err = outcome.err;
    return outcome.status;
  });
  EXPECT_EQ(got.exit_code, TONAQ_CANNOT_WRITE_OUTPUT);
  EXPECT_EQ(got.text, "  error:  cannot open " + locked +
                          "/a-kv8.png for writing\n"
                          "  error:  cannot write " +
                          locked + "/a-kv8.png: Permission denied\n");
  EXPECT_TRUE(testenv::list_dir(locked).empty());
}

// A name the system cannot take fails the file before the input is read
// (no read error follows, though the input is no PNG), and nothing is made.
TEST_F(RunTest, OutputNameTooLongFailsWith16BeforeReading) {
  testenv::write_text(input_, "not a PNG");
  const std::string long_suffix(1023, 's');  // a 1024-byte last component
  // 254 bytes fit a name; with the suffix in place of ".png" they do not.
  const std::string long_base = dir_ + "/" + std::string(250, 'b') + ".png";
  testenv::write_text(long_base, "not a PNG");
  std::string deep_dir = dir_;
  while (deep_dir.size() < PATH_MAX) deep_dir += "/" + std::string(200, 'd');
  struct Case {
    std::string input;
    const char* suffix;
    const char* dir;
  } cases[] = {
      {input_, long_suffix.c_str(), nullptr},
      {input_, "-kv8.png", deep_dir.c_str()},
      {long_base, "-kv8.png", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    Settings settings;
    settings.suffix = c.suffix;
    settings.dir = c.dir;
    for (int force : {0, 1}) {
      settings.force = force;
      Outcome got = run_file(c.input, settings);
      EXPECT_EQ(got.status, TONAQ_CANNOT_WRITE_OUTPUT);
      EXPECT_EQ(got.err, "  error:  output name for " + c.input + " is too long\n");
    }
  }
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(RunTest, NonPngInputFailsWithTheReadersStatusAndLeavesNothing) {
  testenv::write_text(input_, "not a PNG, but long enough for a signature");
  // Twice: a failed run leaves no output behind that would read as existing.
  for (int round = 0; round < 2; ++round) {
    Outcome got = run_file(input_);
    EXPECT_EQ(got.status, RWPNG_BAD_SIGNATURE);
    EXPECT_EQ(got.err, "  rwpng_read_image() error\n");
    EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
  }
}

TEST_F(RunTest, DamagedPngFailsWith25AndLeavesNothing) {
  std::vector<uint8_t> png = fixture::encode(fixture::test_picture({16, 16}));
  ASSERT_GT(png.size(), 60u);
  png.resize(png.size() / 2);
  testenv::write_text(input_, std::string(png.begin(), png.end()));
  Outcome got = run_file(input_);
  EXPECT_EQ(got.status, RWPNG_READ_ERROR);
  EXPECT_EQ(got.err.rfind("rwpng libpng error: ", 0), 0u) << got.err;
  const std::string tail = "\n  rwpng_read_image() error\n";
  ASSERT_GE(got.err.size(), tail.size());
  EXPECT_EQ(got.err.substr(got.err.size() - tail.size()), tail) << got.err;
  EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
}

// A success releases every buffer and clears its field, so the next file
// cannot see a stale pointer: with the network (16 colours for the image's
// 63) and with the image's own colours kept (256).
TEST_F(RunTest, SuccessLeavesNoBufferInTheRecord) {
  for (auto [interlaced, colours] :
       {std::pair{false, 16}, {true, 16}, {false, 256}, {true, 256}}) {
    SCOPED_TRACE(std::to_string(interlaced) + ", " + std::to_string(colours));
    write_png_input(fixture::test_picture({9, 7, 6, interlaced}));
    Settings settings;
    settings.force = 1;
    settings.colours = colours;
    Outcome got = run_file(input_, settings);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(context->image.rgba_data, nullptr);
    EXPECT_EQ(context->image.row_pointers, nullptr);
    EXPECT_EQ(context->image.indexed_data, nullptr);
    EXPECT_EQ(context->image.png_ptr, nullptr);
    std::optional<fixture::Image> out =
        fixture::decode(fixture::read_file(output_));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->interlaced, interlaced);
    EXPECT_EQ(files(), (std::vector<std::string>{"a-kv8.png", "a.png"}));
  }
}

// The writer leaves a small file in the stream's buffer; a disk that
// refuses it at the flush must fail the file, not report success.
TEST_F(RunTest, WriteFailingOnlyAtFlushFailsWith55) {
  write_png_input(fixture::test_picture({8, 8}));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 200;  // above the message, below the output (PLTE alone is 780)
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Outcome got = run_file(input_);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(got.status, RWPNG_WRITE_ROW_ERROR);
  EXPECT_EQ(got.err, "  error:  cannot write " + output_ + ": " +
                         strerror(EFBIG) + "\n");
  EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
}

// With force the finished file replaces what has the name, but a directory
// with something in it cannot be replaced: the work is lost, nothing else.
TEST_F(RunTest, OutputThatCannotBeReplacedFailsWith16) {
  write_png_input(fixture::test_picture({5, 5}));
  ASSERT_EQ(mkdir(output_.c_str(), 0755), 0);
  testenv::write_text(output_ + "/keep", "x");
  Settings settings;
  settings.force = 1;
  Outcome got = run_file(input_, settings);
  EXPECT_EQ(got.status, TONAQ_CANNOT_WRITE_OUTPUT);
  EXPECT_EQ(got.err, "  error:  cannot rename the finished output to " +
                         output_ + ": " + strerror(EISDIR) + "\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"a-kv8.png", "a.png"}));
  EXPECT_EQ(testenv::read_text(output_ + "/keep"), "x");
}

}  // namespace
}  // namespace tq
