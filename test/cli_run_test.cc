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

// The training lines and the palette count of one verbose run, masked.
const std::string kTraining =
    "beginning 1D learning: initial radius=32\n"
    "finished 1D learning: final alpha=# !\n"
    "  remapping colormap to eliminate opaque tRNS-chunk entries...# left\n";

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
  EXPECT_EQ(r.err, "  error:  cannot open nowhere/a-kv8.png for writing\n");
  EXPECT_EQ(files(), Files{"a.png"});
}

TEST_F(CliRunTest, ReadOnlyOutputDirectoryFails) {
  if (geteuid() == 0)
    GTEST_SKIP() << "running as root: directory permissions do not apply";
  write_png("a.png", fixture::test_picture({4, 4}));
  ASSERT_EQ(mkdir(at("ro").c_str(), 0555), 0);
  testenv::Result r = tonaq({"-d", "ro", "a.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  error:  cannot open ro/a-kv8.png for writing\n");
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

TEST_F(CliRunTest, VerboseRunPrintsEachStage) {
  write_png("a.png", fixture::test_picture({8, 8}));
  testenv::Result r = tonaq({"-v", "a.png"}, here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(masked(r.err), "  quantizing: a.png \n" + kTraining +
                               "No errors detected while quantizing 1 image.\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(CliRunTest, BatchGoesOnPastAFailure) {
  write_png("a.png", fixture::test_picture({6, 6}));
  fixture::write_file(at("b.png"), {'x'});
  write_png("c.png", fixture::test_picture({5, 7, 6, true}));
  testenv::Result r = tonaq({"-v", "a.png", "b.png", "c.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(masked(r.err),
            "  quantizing: a.png \n" + kTraining +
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
