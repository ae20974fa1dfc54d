// SPDX-License-Identifier: MIT
// Faults around a run seen from the command line: a full disk, a standard
// output that refuses data, outputs that cannot be created or renamed,
// interrupts, and inputs that are no regular files. Whatever happens, the
// input stays as it was, an output name holds its previous content or a
// complete new file, no temporary file is left, and the exit status counts
// the failed files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

using Files = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

const Bytes kOld = {'o', 'l', 'd'};

bool is_temporary(const std::string& name) {
  return name.find(".tonaq-") != std::string::npos;
}

// Noise, so that the output cannot compress below the size it is meant for.
fixture::Image noise(uint32_t width, uint32_t height, bool interlaced) {
  return fixture::noise_image({width, height, 2, interlaced}, width * 7919u + height);
}

class CliFaultTest : public testenv::InScratchDir<> {};

testenv::Result tonaq(const std::vector<std::string>& args,
                      const testenv::RunOptions& options) {
  return testenv::run(testenv::tonaq_bin(), args, options);
}

// Every output is larger than the limit: the rows of a plain image, the
// whole interlaced image and the last flush of a small one each fail, the
// files that -f was to replace keep their content, and each counts once.
TEST_F(CliFaultTest, FullDiskFailsEveryFileAndReplacesNothing) {
  write_png("plain.png", noise(96, 96, false));
  write_png("laced.png", noise(96, 96, true));
  // Small, but with more colours than a palette holds: the network's 256
  // entries alone exceed the limit.
  write_png("small.png", noise(20, 20, false));
  for (const char* name : {"plain-kv8.png", "laced-kv8.png", "small-kv8.png"})
    fixture::write_file(at(name), kOld);
  Bytes input = fixture::read_file(at("plain.png"));

  testenv::RunOptions options = here();
  options.file_size_blocks = 1;  // 512 bytes
  options.ignored_signals = {SIGXFSZ};
  testenv::Result r = tonaq({"-f", "plain.png", "laced.png", "small.png"}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "rwpng libpng error: Write Error\n"
            "  error:  cannot write plain-kv8.png: File too large\n"
            "rwpng libpng error: Write Error\n"
            "  error:  cannot write laced-kv8.png: File too large\n"
            "  error:  cannot write small-kv8.png: File too large\n");
  EXPECT_EQ(files(), (Files{"laced-kv8.png", "laced.png", "plain-kv8.png",
                            "plain.png", "small-kv8.png", "small.png"}));
  for (const char* name : {"plain-kv8.png", "laced-kv8.png", "small-kv8.png"})
    EXPECT_EQ(fixture::read_file(at(name)), kOld) << name;
  EXPECT_EQ(fixture::read_file(at("plain.png")), input);
}

// A write over the file-size limit (ulimit -f) fails that file alone: the
// signal it raises does not end the batch, the reason is given, nothing of
// the file is left and a file that -f was to replace keeps its content.
TEST_F(CliFaultTest, FileSizeLimitFailsOnlyThatFile) {
  write_png("big.png", noise(200, 200, false));
  write_png("small.png", noise(4, 4, false));
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "replacing" : "new");
    Files expected = {"big.png", "small-kv8.png", "small.png"};
    if (force) {
      fixture::write_file(at("big-kv8.png"), kOld);
      expected.insert(expected.begin(), "big-kv8.png");
    }
    testenv::RunOptions options = here();
    options.file_size_blocks = 1;  // 512 bytes: the small output fits
    std::vector<std::string> args = {"-n", "2", "big.png", "small.png"};
    if (force) args.insert(args.begin(), "-f");
    testenv::Result r = tonaq(args, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "rwpng libpng error: Write Error\n"
              "  error:  cannot write big-kv8.png: File too large\n");
    EXPECT_EQ(files(), expected);
    if (force) {
      EXPECT_EQ(fixture::read_file(at("big-kv8.png")), kOld);
    }
    std::optional<fixture::Image> small =
        fixture::decode(fixture::read_file(at("small-kv8.png")));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 4u);
    ASSERT_EQ(unlink(at("small-kv8.png").c_str()), 0);
  }
}

// Filter mode writes straight to standard output; one that refuses the
// data (a full device, or a descriptor closed at start) fails the file with
// the writer's line, or with the stream's at the final flush, never as a
// silent success, and leaves no file behind.
TEST_F(CliFaultTest, StandardOutputThatRefusesTheDataFailsTheFile) {
  const std::string kWriteError = "rwpng libpng error: Write Error\n";
  const std::string kNoSpace =
      "  error:  cannot write standard output: No space left on device\n";
  const std::string kClosed =
      "  error:  cannot write standard output: Bad file descriptor\n";
  struct Case {
    const char* name;
    fixture::Image image;
    bool closed;  // standard output closed, else /dev/full
    std::string err;
  };
  const Case cases[] = {
      // Rows fail in libpng's writes, or the whole image at once.
      {"full, plain", noise(96, 96, false), false, kWriteError + kNoSpace},
      {"full, interlaced", noise(96, 96, true), false, kWriteError + kNoSpace},
      {"closed, large", fixture::test_picture({200, 200}), true,
       kWriteError + kClosed},
      // Small enough to sit in the stream's buffer until the final flush.
      {"full, small", fixture::test_picture({4, 4}), false, kNoSpace},
      {"closed, small", fixture::test_picture({4, 4}), true, kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_png("a.png", c.image);
    testenv::RunOptions options = here();
    options.stdin_file = at("a.png");
    if (c.closed)
      options.closed_fds = {1};
    else
      options.stdout_file = "/dev/full";
    testenv::Result r = tonaq({}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(files(), Files{"a.png"});
  }
}

// Outputs that cannot be created fail before the input is read; a finished
// file that cannot take its name is removed, and the name is left alone.
TEST_F(CliFaultTest, OutputThatCannotBeCreatedOrRenamed) {
  write_png("a.png", noise(4, 4, false));
  fixture::write_file(at("plain-file"), kOld);
  testenv::Result r = tonaq({"-d", "plain-file", "a.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "  error:  cannot open plain-file/a-kv8.png for writing\n"
            "  error:  cannot write plain-file/a-kv8.png: Not a directory\n");

  // Directory permissions bind only a user without privileges.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("ro").c_str(), 0555), 0);
  testenv::RunOptions unprivileged = here();
  unprivileged.unprivileged = true;
  r = tonaq({"-d", "ro", "a.png"}, unprivileged);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "  error:  cannot open ro/a-kv8.png for writing\n"
            "  error:  cannot write ro/a-kv8.png: Permission denied\n");
  EXPECT_EQ(testenv::list_dir(at("ro")), Files{});
  ASSERT_EQ(rmdir(at("ro").c_str()), 0);

  // A directory under the output's name: without -f it exists, with -f
  // the complete file cannot replace it.
  ASSERT_EQ(mkdir(at("a-kv8.png").c_str(), 0755), 0);
  r = tonaq({"a.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  error:  a-kv8.png exists; not overwriting\n");
  r = tonaq({"-f", "a.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "  error:  cannot rename the finished output to a-kv8.png: "
            "Is a directory\n");
  EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png", "plain-file"}));
  EXPECT_EQ(testenv::list_dir(at("a-kv8.png")), Files{});
}

// Out of descriptors (ulimit -n): the input opens, but the output's folder
// or file does not, and the line says why. Every limit at which the program
// starts at all gives the reading error, that one or a converted file.
TEST_F(CliFaultTest, AnOutputOutOfDescriptorsSaysWhy) {
  write_png("a.png", noise(4, 4, false));
  const std::string cannot_open = "  error:  cannot open a-kv8.png for writing\n";
  int out_of_descriptors = 0;
  for (long limit = 3; limit <= 12; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    testenv::RunOptions options = here();
    options.open_files_limit = limit;
    testenv::Result r = tonaq({"a.png"}, options);
    // Too few for the loader (or a sanitizer's runtime) to start it.
    if (r.err.find("error while loading shared libraries") != std::string::npos ||
        r.err.find("Sanitizer") != std::string::npos)
      continue;
    if (r.exit_code == 0) {
      EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png"}));
      break;
    }
    EXPECT_EQ(r.exit_code, 1);
    if (r.err.starts_with(cannot_open)) {
      ++out_of_descriptors;
      EXPECT_EQ(r.err, cannot_open + "  error:  cannot write a-kv8.png: "
                                     "Too many open files\n");
    } else {
      EXPECT_EQ(r.err, "  error: cannot open a.png for reading.");
    }
    EXPECT_EQ(files(), Files{"a.png"});
  }
  EXPECT_GT(out_of_descriptors, 0);
}

// True while `pid` writes a file in `dir`: one under a temporary name, or
// an unnamed one, which /proc shows as "<dir>/#<inode> (deleted)".
bool writes_in(const std::string& dir, int pid) {
  for (const std::string& name : testenv::list_dir(dir))
    if (is_temporary(name)) return true;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : testenv::list_dir(fds)) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string path(target, static_cast<size_t>(n));
    if (path.starts_with(dir + "/#") && path.ends_with(" (deleted)")) return true;
  }
  return false;
}

// Sends `sig` as soon as the run's output file exists; false when it never
// appeared.
bool signal_once_writing(const std::string& dir, int pid, int sig) {
  for (int polls = 0; polls < 20000; ++polls) {
    if (writes_in(dir, pid)) return kill(pid, sig) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// True once `pid` has exited and waits as a zombie to be reaped.
bool is_finished(int pid) {
  Bytes bytes = fixture::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat(bytes.begin(), bytes.end());
  size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ||
         stat[end + 2] == 'Z';
}

// A long run (a large noise image, every pixel trained on) is ended by a
// signal while its output is open: nothing of it is left, the process still
// ends by the signal, and the output name is absent or keeps its old
// content. Every signal that ends a process by default and can be caught
// is tried, and SIGKILL too where the output is an unnamed file.
TEST_F(CliFaultTest, SignalsLeaveNoTemporaryFile) {
  write_png("in.png", noise(1500, 1500, false));
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE,
                              SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU};
  if (testenv::makes_unnamed_files(dir_)) signals.push_back(SIGKILL);
  // SIGQUIT and SIGXCPU dump core by default; no core file is wanted.
  struct rlimit saved_core, no_core = {0, 0};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved_core), 0);
  no_core.rlim_max = saved_core.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  for (int sig : signals) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (force ? ", replacing" : ""));
      if (force) fixture::write_file(at("in-kv8.png"), kOld);
      testenv::RunOptions options = here();
      bool sent = false;
      options.while_running = [&](int pid) {
        sent = signal_once_writing(dir_, pid, sig);
      };
      std::vector<std::string> args = {"-s", "1", "in.png"};
      if (force) args.insert(args.begin(), "-f");
      testenv::Result r = tonaq(args, options);
      ASSERT_TRUE(sent) << "no output file appeared: " << r.err;
      EXPECT_EQ(r.signal, sig);
      Files expected = force ? Files{"in-kv8.png", "in.png"} : Files{"in.png"};
      EXPECT_EQ(files(), expected);
      if (force) {
        EXPECT_EQ(fixture::read_file(at("in-kv8.png")), kOld);
        ASSERT_EQ(unlink(at("in-kv8.png").c_str()), 0);
      }
    }
  }
  setrlimit(RLIMIT_CORE, &saved_core);
}

// `tonaq -v big.png 2>&1 | head -1`: the reader goes away after one line,
// and the next progress line meets a broken pipe (SIGPIPE).
TEST_F(CliFaultTest, BrokenMessagePipeLeavesNoTemporaryFile) {
  write_png("in.png", noise(600, 600, false));
  testenv::Result r = testenv::run(
      "/bin/bash",
      {"-c", "\"$0\" -v -s 1 in.png 2>&1 | head -1; exit ${PIPESTATUS[0]}",
       testenv::tonaq_bin()},
      here());
  EXPECT_EQ(r.exit_code, 128 + SIGPIPE);
  EXPECT_EQ(r.out, "  quantizing: in.png \n");
  EXPECT_EQ(files(), Files{"in.png"});
}

// A signal ignored when the program starts (nohup, say) stays ignored:
// SIGHUP while the output is being written neither ends the run nor loses
// the file.
TEST_F(CliFaultTest, IgnoredSignalStaysIgnored) {
  write_png("in.png", noise(1500, 1500, false));
  testenv::RunOptions options = here();
  options.ignored_signals = {SIGHUP};
  bool sent = false;
  bool running = false;
  options.while_running = [&](int pid) {
    sent = signal_once_writing(dir_, pid, SIGHUP);
    // Delivered while the run was still going, not to a finished process.
    running = sent && !is_finished(pid);
  };
  testenv::Result r = tonaq({"-s", "1", "in.png"}, options);
  ASSERT_TRUE(sent) << "no temporary file appeared: " << r.err;
  EXPECT_TRUE(running) << "the run ended before the signal";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(files(), (Files{"in-kv8.png", "in.png"}));
}

// Only inputs the program can read are converted; a directory or a file
// that cannot be read fails with a message, and a pipe reads like a file.
TEST_F(CliFaultTest, InputsThatAreNotRegularFiles) {
  write_png("a.png", noise(5, 4, false));
  ASSERT_EQ(tonaq({"a.png"}, here()).exit_code, 0);
  Bytes expected = fixture::read_file(at("a-kv8.png"));
  ASSERT_EQ(unlink(at("a-kv8.png").c_str()), 0);

  ASSERT_EQ(mkdir(at("dir.png").c_str(), 0755), 0);
  testenv::Result r = tonaq({"dir.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  error: cannot open dir.png for reading.");

  // Root reads a file of mode 000; a user without privileges does not.
  fixture::write_file(at("locked.png"), fixture::read_file(at("a.png")));
  ASSERT_EQ(chmod(at("locked.png").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  testenv::RunOptions unprivileged = here();
  unprivileged.unprivileged = true;
  r = tonaq({"locked.png"}, unprivileged);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  error: cannot open locked.png for reading.");
  ASSERT_EQ(unlink(at("locked.png").c_str()), 0);
  // Opens, but every read fails (EIO): the reader sees no signature.
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  r = tonaq({"-d", "out", "/proc/self/mem"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  rwpng_read_image() error\n");
  EXPECT_EQ(testenv::list_dir(at("out")), Files{});

  // A named pipe is read like the file it streams.
  ASSERT_EQ(mkfifo(at("fifo.png").c_str(), 0644), 0);
  r = testenv::run("/bin/bash",
                   {"-c", "cat a.png > fifo.png & \"$0\" fifo.png; s=$?; wait; exit $s",
                    testenv::tonaq_bin()},
                   here());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fixture::read_file(at("fifo-kv8.png")), expected);

  // A process substitution is named /dev/fd/N, where no output can be
  // made: it fails before reading, and works with -d.
  const std::string substitution = "exec \"$0\" \"$@\" <(cat a.png)";
  r = testenv::run("/bin/bash", {"-c", substitution, testenv::tonaq_bin()}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("  error:  cannot open /dev/fd/")) << r.err;
  EXPECT_NE(r.err.find("-kv8.png for writing\n  error:  cannot write /dev/fd/"),
            std::string::npos)
      << r.err;
  r = testenv::run("/bin/bash",
                   {"-c", substitution, testenv::tonaq_bin(), "-d", "out"}, here());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Files made = testenv::list_dir(at("out"));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(fixture::read_file(at("out/" + made[0])), expected);
  EXPECT_EQ(files(), (Files{"a.png", "dir.png", "fifo-kv8.png", "fifo.png", "out"}));
}

}  // namespace
