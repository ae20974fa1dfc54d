// SPDX-License-Identifier: MIT
// Where the tests find the built programs, the shared test data and a
// scratch directory, and how they run a program.
#ifndef TONAQ_TEST_TEST_ENV_H_
#define TONAQ_TEST_TEST_ENV_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "png_fixture.h"

namespace testenv {

// The shared data folder (PNG suites, corpus, photographs) from the
// TONAQ_SHARED_DIR setting; empty when it is unset or missing.
std::string shared_dir();
// shared_dir() + "/" + sub, or empty when that does not exist.
std::string shared_path(const std::string& sub);

// Paths of the built programs.
std::string tonaq_bin();
std::string tonaq_mt_bin();
// The repository's root, for files kept in it (the sample images).
std::string source_dir();

// A fresh empty directory, removed with its contents when the test process
// ends.
std::string make_temp_dir();

// Files in `dir` (names only, sorted), optionally those ending in `suffix`.
std::vector<std::string> list_dir(const std::string& dir,
                                  const std::string& suffix = "");

// The whole content of the file `path`, or "" when it cannot be read.
std::string read_text(const std::string& path);
// Makes `text` the whole content of the file `path`; throws
// std::runtime_error when it cannot be written.
void write_text(const std::string& path, const std::string& text);

// A program's output arrives as text: its bytes, and back.
std::vector<uint8_t> as_bytes(const std::string& text);
std::string as_string(const std::vector<uint8_t>& bytes);

struct Result {
  int exit_code = -1;  // exit status, or -1 when killed
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // standard output
  std::string err;     // standard error
};

struct RunOptions {
  std::string stdin_data;          // fed to standard input
  std::string stdin_file;          // or this file as standard input
  std::string stdout_file;         // standard output to this file instead
  std::string cwd;                 // working directory, if not empty
  std::vector<std::string> env;    // extra NAME=VALUE settings
  std::vector<std::string> unset;  // names removed from the environment
  // Limits of the child, set through a shell that then execs the program:
  // the largest file it may write in 512-byte blocks (ulimit -f), and the
  // signals it starts with ignored.
  long file_size_blocks = -1;
  std::vector<int> ignored_signals;
  // The most descriptors it may have open (ulimit -n), or -1.
  long open_files_limit = -1;
  // A child still running after this many seconds is killed (SIGKILL) and
  // the test fails, so a hang costs two minutes, not CI's allowance.
  int time_limit_seconds = 120;
  // Standard descriptors (0, 1, 2) the child starts with closed.
  std::vector<int> closed_fds;
  // When the tests run as root, the child runs as the unprivileged user
  // nobody, so that permissions apply to it (see become_unprivileged).
  bool unprivileged = false;
  // Called with the child's pid once its standard input is fed, before it
  // is waited for.
  std::function<void(int pid)> while_running;
};

// Runs `program` with `args` (argv[0] = program) and waits for it.
Result run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options = {});

// The LD_PRELOAD setting that loads `library` into a program of this
// build: in a sanitized build the sanitizer's runtime, which must come
// first, and then the library. Empty when a sanitized build's runtime is
// not a shared library that can be named, so nothing can be preloaded.
std::string preload_setting(const std::string& library);

// True when the file system under `dir` makes unnamed files (O_TMPFILE),
// with which a killed run leaves nothing at all.
bool makes_unnamed_files(const std::string& dir);

// The user and group ids of nobody, which a test's files must let in.
const unsigned kNobodyId = 65534;

// In a forked child: when running as root, becomes nobody (no supplementary
// groups), for whom file permissions apply. False when that fails.
bool become_unprivileged();

// Runs `body` in a forked child that first becomes unprivileged; `body`
// returns the child's exit status and may fill `text`, which is handed back.
// A child still running after `time_limit_seconds` is killed and the test
// fails.
struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string text;
};
ChildResult run_unprivileged(const std::function<int(std::string* text)>& body,
                             int time_limit_seconds = 120);

// The number of descriptors this process has open.
int open_descriptor_count();

// The tests' scratch folder: a fresh empty directory of the test's own,
// with helpers for the files in it. `Base` is testing::Test or a
// TestWithParam.
template <class Base = testing::Test>
class InScratchDir : public Base {
 protected:
  const std::string dir_ = make_temp_dir();

  // The path of `name` in the folder.
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // The folder's file names, sorted.
  std::vector<std::string> files() const { return list_dir(dir_); }
  // Options that run a program with the folder as working directory.
  RunOptions here() const {
    RunOptions options;
    options.cwd = dir_;
    return options;
  }
  // Encodes `image` into the folder's file `name`.
  void write_png(const std::string& name, const fixture::Image& image) const {
    fixture::write_file(at(name), fixture::encode(image));
  }
};

}  // namespace testenv

// Skips the current test with a clear message when the shared data is absent.
#define REQUIRE_SHARED(path_var, sub)                                   \
  std::string path_var = testenv::shared_path(sub);                     \
  if (path_var.empty())                                                 \
    GTEST_SKIP() << "shared test data '" << (sub)                       \
                 << "' not found; set TONAQ_SHARED_DIR to the folder "  \
                    "holding testdata/, corpus/ and bench/"

#endif  // TONAQ_TEST_TEST_ENV_H_
