// SPDX-License-Identifier: MIT
// The per-file run seen from the command line: files left or not left,
// messages, exit status, filter mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

using Files = std::vector<std::string>;

testenv::Result tonaq(const std::vector<std::string>& args,
                      const testenv::RunOptions& options = {}) {
  return testenv::run(testenv::tonaq_bin(), args, options);
}


// Replaces what stands between each marker and its stop with '#': the
// final learning rate and the palette count depend on the image.
std::string masked(std::string text) {
  const std::pair<std::string, std::string> spans[] = {
      {"final alpha=", " !"}, {"tRNS-chunk entries...", " left"}};
  for (const auto& [marker, stop] : spans) {
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
      size_t start = at + marker.size();
      size_t end = text.find(stop, start);
      if (end == std::string::npos) break;
      text = text.substr(0, start) + "#" + text.substr(end);
    }
  }
  return text;
}

// The palette count of one verbose run, and the training lines before it,
// masked.
const std::string kRemapping =
    "  remapping colormap to eliminate opaque tRNS-chunk entries...# left\n";
const std::string kTraining =
    "beginning 1D learning: initial radius=32\n"
    "finished 1D learning: final alpha=# !\n" + kRemapping;

class CliRunTest : public testenv::InScratchDir<> {};

TEST_F(CliRunTest, UnopenableInputsAreCountedAndCreateNothing) {
  ASSERT_EQ(mkdir(at("d.png").c_str(), 0755), 0);
  testenv::Result r = tonaq({"-v", "missing.png", "d.png"}, here());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "  quantizing: missing.png \n"
            "  error: cannot open missing.png for reading."
            "  quantizing: d.png \n"
            "  error: cannot open d.png for reading."
            "There were errors quantizing 2 files out of a total of 2 files.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(files(), Files{"d.png"});
}

TEST_F(CliRunTest, ExistingOutputIsNeverTouchedWithoutForce) {
  write_png("a.png", fixture::test_picture({8, 8}));
  testenv::Result first = tonaq({"a.png"}, here());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  std::string result = testenv::read_text(at("a-kv8.png"));
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("a-kv8.png").c_str(), old_times, 0), 0);

  for (mode_t mode : {0644, 0}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(at("a-kv8.png").c_str(), mode), 0);
    testenv::Result again = tonaq({"a.png"}, here());
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "  error:  a-kv8.png exists; not overwriting\n");
    struct stat st;
    ASSERT_EQ(stat(at("a-kv8.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
  ASSERT_EQ(chmod(at("a-kv8.png").c_str(), 0644), 0);
  EXPECT_EQ(testenv::read_text(at("a-kv8.png")), result);
  EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png"}));

  // With -f the same run replaces it with the same result.
  fixture::write_file(at("a-kv8.png"), {'o', 'l', 'd'});
  testenv::Result forced = tonaq({"-f", "a.png"}, here());
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(testenv::read_text(at("a-kv8.png")), result);
  EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png"}));
}

TEST_F(CliRunTest, OutputDirectoryMustExist) {
  fixture::write_file(at("a.png"), {'n', 'o'});  // never read
  testenv::Result r = tonaq({"-d", "nowhere", "a.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "  error:  cannot open nowhere/a-kv8.png for writing\n"
            "  error:  cannot write nowhere/a-kv8.png: No such file or directory\n");
  EXPECT_EQ(files(), Files{"a.png"});
}

// Run without privileges, for whom directory permissions apply.
TEST_F(CliRunTest, ReadOnlyOutputDirectoryFails) {
  write_png("a.png", fixture::test_picture({4, 4}));
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("ro").c_str(), 0555), 0);
  testenv::RunOptions options = here();
  options.unprivileged = true;
  testenv::Result r = tonaq({"-d", "ro", "a.png"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "  error:  cannot open ro/a-kv8.png for writing\n"
            "  error:  cannot write ro/a-kv8.png: Permission denied\n");
  EXPECT_TRUE(testenv::list_dir(at("ro")).empty());
}

TEST_F(CliRunTest, NonPngInputLeavesNoOutputAndCanBeRetried) {
  fixture::write_file(at("a.png"), {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0});
  for (int round = 0; round < 2; ++round) {
    testenv::Result r = tonaq({"a.png"}, here());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "  rwpng_read_image() error\n");  // never "exists"
    EXPECT_EQ(files(), Files{"a.png"});
  }
}

TEST_F(CliRunTest, ForcedOutputOntoTheInputReplacesItWhole) {
  fixture::Image image = fixture::test_picture({12, 10});
  write_png("a.png", image);
  testenv::Result r = tonaq({"-f", "-e", ".png", "a.png"}, here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(files(), Files{"a.png"});
  std::string error;
  std::optional<fixture::Image> out =
      fixture::decode(fixture::read_file(at("a.png")), &error);
  ASSERT_TRUE(out) << error;
  EXPECT_EQ(out->colour_type, 3);
  EXPECT_EQ(out->width, image.width);
  EXPECT_EQ(out->height, image.height);

  // Without -f the input itself counts as the existing output.
  testenv::Result refused = tonaq({"-e", ".png", "a.png"}, here());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "  error:  a.png exists; not overwriting\n");
}

// Replacing keeps what the replaced file had: a private image stays
// private, beside the input or in place of it.
TEST_F(CliRunTest, ForcedOutputKeepsTheReplacedFilesMode) {
  write_png("a.png", fixture::test_picture({6, 6}));
  fixture::write_file(at("a-kv8.png"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(at("a-kv8.png").c_str(), 0600), 0);
  write_png("c.png", fixture::test_picture({6, 6}));
  ASSERT_EQ(chmod(at("c.png").c_str(), 0640), 0);
  testenv::Result r = tonaq({"-f", "a.png"}, here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = tonaq({"-f", "-e", ".png", "c.png"}, here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (auto [name, mode] : {std::pair{"a-kv8.png", 0600}, std::pair{"c.png", 0640}}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(stat(at(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode));
    std::optional<fixture::Image> out = fixture::decode(fixture::read_file(at(name)));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->colour_type, 3);
  }
  EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png", "c.png"}));
}

// Replacing flushes the new file to the disk before the rename, so that a
// power failure leaves the old file or the new one; a new name needs no
// flush. The calls are seen through a preloaded library that notes them.
TEST_F(CliRunTest, OnlyReplacingFlushesToDiskBeforeTheRename) {
  const std::string preload = testenv::preload_setting(CALL_LOG_LIB);
  if (preload.empty())
    GTEST_SKIP() << "the sanitizer runtime must come first and cannot be "
                    "named here; no preloading";
  write_png("a.png", fixture::test_picture({6, 6}));
  auto calls = [&](const std::vector<std::string>& args) {
    unlink(at("calls").c_str());
    testenv::RunOptions options = here();
    options.env = {preload, "TONAQ_CALL_LOG=" + at("calls")};
    testenv::Result r = tonaq(args, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string log = testenv::read_text(at("calls"));
    unlink(at("calls").c_str());
    return log;
  };
  // The file takes its mode, once, before it reaches the disk and its name.
  mode_t mask = umask(0);
  umask(mask);
  char chmod_line[32];
  snprintf(chmod_line, sizeof chmod_line, "fchmod %04o\n", 0666 & ~mask);
  const std::string fchmod = chmod_line;
  const bool unnamed = testenv::makes_unnamed_files(dir_);
  EXPECT_EQ(calls({"a.png"}), fchmod + (unnamed ? "linkat_proc\n" : "renameat2\n"));
  // The name exists now: the same run with -f replaces it.
  EXPECT_EQ(calls({"-f", "a.png"}),
            fchmod + (unnamed ? "fsync\nlinkat_proc\nrenameat\n" : "fsync\nrenameat\n"));
  ASSERT_EQ(unlink(at("a-kv8.png").c_str()), 0);
  EXPECT_EQ(calls({"-f", "a.png"}), fchmod + (unnamed ? "linkat_proc\n" : "renameat\n"));
  EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png"}));
}

// Cron jobs, daemons and some CI runners start programs with standard
// descriptors closed. No file the program opens may take their place, so
// no message reaches an output, which is the same as with them open.
TEST_F(CliRunTest, ClosedStandardDescriptorsNeverReachAnOutput) {
  fixture::Image image = fixture::test_picture({10, 8});
  write_png("a.png", image);
  ASSERT_EQ(tonaq({"a.png"}, here()).exit_code, 0);
  const std::string expected = testenv::read_text(at("a-kv8.png"));
  ASSERT_EQ(unlink(at("a-kv8.png").c_str()), 0);
  struct Case {
    std::vector<int> closed;
    std::vector<std::string> args;
    const char* output;
  } cases[] = {
      {{1, 2}, {"-v", "a.png"}, "a-kv8.png"},
      {{0, 2}, {"-v", "-f", "-e", ".png", "c.png"}, "c.png"},
      {{0, 1, 2}, {"-v", "a.png"}, "a-kv8.png"},
      {{2}, {"-v", "-d", "out", "a.png"}, "out/a-kv8.png"},
  };
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    write_png("c.png", image);
    testenv::RunOptions options = here();
    options.closed_fds = c.closed;
    testenv::Result r = tonaq(c.args, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testenv::read_text(at(c.output)), expected);
    if (std::string(c.output) != "c.png") {
      ASSERT_EQ(unlink(at(c.output).c_str()), 0);
    }
  }
  EXPECT_EQ(files(), (Files{"a.png", "c.png", "out"}));
}

// However long the input's path, the output keeps its directory: beside the
// input, or in -d's, never somewhere the truncation of a name would put it.
TEST_F(CliRunTest, LongInputPathKeepsItsDirectory) {
  std::string deep;
  while (deep.size() < 1100) {
    deep += (deep.empty() ? "" : "/") + std::string(200, 'd');
    ASSERT_EQ(mkdir(at(deep).c_str(), 0755), 0);
  }
  const std::string input = deep + "/a.png";
  write_png(input, fixture::test_picture({5, 5}));
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  testenv::Result r = tonaq({input}, here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = tonaq({"-d", "out", input}, here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testenv::list_dir(at(deep)), (Files{"a-kv8.png", "a.png"}));
  EXPECT_EQ(testenv::list_dir(at("out")), Files{"a-kv8.png"});
  EXPECT_EQ(testenv::read_text(at("out/a-kv8.png")),
            testenv::read_text(at(deep + "/a-kv8.png")));
  EXPECT_EQ(files(), (Files{deep.substr(0, 200), "out"}));
}

// A name the system cannot take fails that file with a message before it
// is read, and the batch goes on.
TEST_F(CliRunTest, OutputNameTooLongFailsOnlyThatFile) {
  const std::string long_input = std::string(250, 'b') + ".png";
  fixture::write_file(at(long_input), {'n', 'o'});  // never read
  write_png("a.png", fixture::test_picture({20, 20}));
  testenv::Result r = tonaq({"-v", long_input, "a.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(masked(r.err),
            "  quantizing: " + long_input + " \n"
            "  error:  output name for " + long_input + " is too long\n"
            "  quantizing: a.png \n" + kTraining +
            "There were errors quantizing 1 file out of a total of 2 files.\n");
  EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png", long_input}));
}

// An image of more colours than the palette trains the network; one of no
// more is kept exactly, and says so in place of the training lines.
TEST_F(CliRunTest, VerboseRunPrintsEachStage) {
  struct Case {
    uint32_t width, height;  // test_picture gives each pixel its own colour
    std::string stages;
  };
  const Case cases[] = {
      {20, 20, kTraining},
      {8, 8, "  image has only 64 colours: kept exactly\n" + kRemapping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width * c.height);
    write_png("a.png", fixture::test_picture({c.width, c.height}));
    testenv::Result r = tonaq({"-v", "-f", "a.png"}, here());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(masked(r.err), "  quantizing: a.png \n" + c.stages +
                                 "No errors detected while quantizing 1 image.\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliRunTest, BatchGoesOnPastAFailure) {
  write_png("a.png", fixture::test_picture({6, 6}));
  fixture::write_file(at("b.png"), {'x'});
  write_png("c.png", fixture::test_picture({17, 16, 6, true}));
  testenv::Result r = tonaq({"-v", "a.png", "b.png", "c.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(masked(r.err),
            "  quantizing: a.png \n"
            "  image has only 36 colours: kept exactly\n" +
                kRemapping +
                "  quantizing: b.png \n"
                "  rwpng_read_image() error\n"
                "  quantizing: c.png \n" +
                kTraining +
                "There were errors quantizing 1 file out of a total of 3 "
                "files.\n");
  EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png", "b.png", "c-kv8.png", "c.png"}));
}

TEST_F(CliRunTest, FilterModeWritesTheSameBytesAsANamedRun) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced);
    write_png("a.png", fixture::test_picture({11, 9, 6, interlaced}));
    ASSERT_EQ(tonaq({"-f", "a.png"}, here()).exit_code, 0);
    testenv::RunOptions options = here();
    options.stdin_file = at("a.png");
    testenv::Result r = tonaq({}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, testenv::read_text(at("a-kv8.png")));
    EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png"}));
  }
}

TEST_F(CliRunTest, FilterModeReadErrorWritesNothing) {
  testenv::RunOptions options = here();
  options.stdin_data = "not a PNG at all";
  testenv::Result r = tonaq({"-v"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "  quantizing: stdin \n"
            "  rwpng_read_image() error\n"
            "There were errors quantizing 1 file out of a total of 1 file.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(files().empty());
}

}  // namespace
