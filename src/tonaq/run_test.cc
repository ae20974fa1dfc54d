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
#include <cstring>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "png_fixture.h"
#include "png_io/alloc.h"
#include "test_env.h"

namespace tq {
namespace {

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

void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string read_bytes(const std::string& path) {
  std::string bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    int c;
    while ((c = getc(f)) != EOF) bytes += static_cast<char>(c);
    fclose(f);
  }
  return bytes;
}

Outcome run_file(const std::string& input, const Settings& s = {}) {
  testing::internal::CaptureStderr();
  int status = tonaq(input.c_str(), s.suffix, s.dir, s.sample_factor,
                     s.colours, s.verbose, 0, s.force);
  return {status, testing::internal::GetCapturedStderr()};
}

// A small RGBA image with a gradient, some translucency and a repeat.
fixture::Image test_image(uint32_t width, uint32_t height, bool interlaced) {
  fixture::Image image;
  image.width = width;
  image.height = height;
  image.colour_type = 6;
  image.interlaced = interlaced;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      image.samples.push_back(
          static_cast<uint16_t>(width > 1 ? x * 255 / (width - 1) : 0));
      image.samples.push_back(static_cast<uint16_t>((y * 37) % 256));
      image.samples.push_back(static_cast<uint16_t>((x ^ y) & 0xFF));
      image.samples.push_back(static_cast<uint16_t>(x < width / 2 ? 255 : 96));
    }
  }
  return image;
}

class RunTest : public testing::Test {
 protected:
  std::string dir_ = testenv::make_temp_dir();
  std::string input_ = dir_ + "/a.png";
  std::string output_ = dir_ + "/a-kv8.png";

  std::vector<std::string> files() const { return testenv::list_dir(dir_); }

  void write_png_input(const fixture::Image& image) {
    std::vector<uint8_t> bytes = fixture::encode(image);
    ASSERT_FALSE(bytes.empty()) << "the fixture encoder produced nothing";
    write_bytes(input_, std::string(bytes.begin(), bytes.end()));
  }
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
  write_bytes(input_, "not a PNG");
  struct Case {
    const char* what;
    mode_t mode;
  };
  for (Case c : {Case{"readable", 0644}, Case{"mode 000", 0}}) {
    SCOPED_TRACE(c.what);
    write_bytes(output_, "old");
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
    EXPECT_EQ(read_bytes(output_), "old");
    EXPECT_EQ(files(), (std::vector<std::string>{"a-kv8.png", "a.png"}));
    ASSERT_EQ(unlink(output_.c_str()), 0);
  }
}

TEST_F(RunTest, DanglingLinkCountsAsExisting) {
  write_bytes(input_, "not a PNG");
  ASSERT_EQ(symlink("nowhere", output_.c_str()), 0);
  EXPECT_EQ(run_file(input_).status, TONAQ_OUTPUT_EXISTS);
  EXPECT_EQ(files(), (std::vector<std::string>{"a-kv8.png", "a.png"}));
}

// An output that cannot be created fails before the input is read: no read
// error follows the message, though the input is no PNG.
TEST_F(RunTest, UncreatableOutputFailsWith16BeforeReading) {
  write_bytes(input_, "not a PNG");
  Settings settings;
  std::string missing = dir_ + "/no/such";
  settings.dir = missing.c_str();
  Outcome got = run_file(input_, settings);
  EXPECT_EQ(got.status, TONAQ_CANNOT_WRITE_OUTPUT);
  EXPECT_EQ(got.err,
            "  error:  cannot open " + missing + "/a-kv8.png for writing\n");
  EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
}

// Run without privileges, for whom directory permissions apply; the input
// is no PNG, so no read error shows that it was never read.
TEST_F(RunTest, ReadOnlyDirectoryFailsWith16) {
  write_bytes(input_, "not a PNG");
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
  EXPECT_EQ(got.text,
            "  error:  cannot open " + locked + "/a-kv8.png for writing\n");
  EXPECT_TRUE(testenv::list_dir(locked).empty());
}

// A name the system cannot take fails the file before the input is read
// (no read error follows, though the input is no PNG), and nothing is made.
TEST_F(RunTest, OutputNameTooLongFailsWith16BeforeReading) {
  write_bytes(input_, "not a PNG");
  const std::string long_suffix(1023, 's');  // a 1024-byte last component
  // 254 bytes fit a name; with the suffix in place of ".png" they do not.
  const std::string long_base = dir_ + "/" + std::string(250, 'b') + ".png";
  write_bytes(long_base, "not a PNG");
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
  write_bytes(input_, "not a PNG, but long enough for a signature");
  // Twice: a failed run leaves no output behind that would read as existing.
  for (int round = 0; round < 2; ++round) {
    Outcome got = run_file(input_);
    EXPECT_EQ(got.status, 21);
    EXPECT_EQ(got.err, "  rwpng_read_image() error\n");
    EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
  }
}

TEST_F(RunTest, DamagedPngFailsWith25AndLeavesNothing) {
  std::vector<uint8_t> png = fixture::encode(test_image(16, 16, false));
  ASSERT_GT(png.size(), 60u);
  png.resize(png.size() / 2);
  write_bytes(input_, std::string(png.begin(), png.end()));
  Outcome got = run_file(input_);
  EXPECT_EQ(got.status, 25);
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
    write_png_input(test_image(9, 7, interlaced));
    Settings settings;
    settings.force = 1;
    settings.colours = colours;
    Outcome got = run_file(input_, settings);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(rwpng_image.rgba_data, nullptr);
    EXPECT_EQ(rwpng_image.row_pointers, nullptr);
    EXPECT_EQ(rwpng_image.indexed_data, nullptr);
    EXPECT_EQ(rwpng_image.png_ptr, nullptr);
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
  write_png_input(test_image(8, 8, false));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 200;  // above the message, below the output (PLTE alone is 780)
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Outcome got = run_file(input_);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(got.status, 55);
  EXPECT_EQ(got.err, "  error:  cannot write " + output_ + ": " +
                         strerror(EFBIG) + "\n");
  EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
}

// Every allocation of a run may fail: each failure must give a status and
// a message, leave no file behind and release everything (the sanitizer
// build checks the last). The first allocation, the output name, ends the
// program and is tested with the name.
TEST_F(RunTest, EveryFailedAllocationFailsCleanly) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced);
    write_png_input(test_image(6, 5, interlaced));
    long n = 2;
    for (;; ++n) {
      SCOPED_TRACE(n);
      alloc_fail_at(n);
      Outcome got = run_file(input_);
      alloc_fail_at(0);
      if (got.status == 0) break;
      EXPECT_NE(got.err, "");
      EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
      EXPECT_EQ(rwpng_image.rgba_data, nullptr);
      EXPECT_EQ(rwpng_image.row_pointers, nullptr);
      EXPECT_EQ(rwpng_image.indexed_data, nullptr);
      ASSERT_LT(n, 1000) << "the run never succeeds";
    }
    // The run allocates at least the name, pixels, row pointers and indices.
    EXPECT_GT(n, 4);
    ASSERT_EQ(unlink(output_.c_str()), 0);
  }
}

TEST_F(RunTest, IndexBufferFailureIs17) {
  // Find the run's allocation count, then fail the last allocations one by
  // one until the index buffer's message shows.
  write_png_input(test_image(6, 5, true));
  alloc_reset_count();
  ASSERT_EQ(run_file(input_, Settings{.force = 1}).status, 0);
  long total = alloc_count();
  bool seen = false;
  for (long n = total; n > 1 && !seen; --n) {
    alloc_fail_at(n);
    Outcome got = run_file(input_, Settings{.force = 1});
    alloc_fail_at(0);
    if (got.err == "  insufficient memory for indexed data and/or row pointers\n") {
      EXPECT_EQ(got.status, TONAQ_NO_INDEX_MEMORY);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// With force the finished file replaces what has the name, but a directory
// with something in it cannot be replaced: the work is lost, nothing else.
TEST_F(RunTest, OutputThatCannotBeReplacedFailsWith16) {
  write_png_input(test_image(5, 5, false));
  ASSERT_EQ(mkdir(output_.c_str(), 0755), 0);
  write_bytes(output_ + "/keep", "x");
  Settings settings;
  settings.force = 1;
  Outcome got = run_file(input_, settings);
  EXPECT_EQ(got.status, TONAQ_CANNOT_WRITE_OUTPUT);
  EXPECT_EQ(got.err, "  error:  cannot rename the finished output to " +
                         output_ + ": " + strerror(EISDIR) + "\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"a-kv8.png", "a.png"}));
  EXPECT_EQ(read_bytes(output_ + "/keep"), "x");
}

}  // namespace
}  // namespace tq
