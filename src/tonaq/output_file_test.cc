// SPDX-License-Identifier: MIT
#include "tonaq/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace tq {
namespace {

#if defined(__SANITIZE_THREAD__)
#define TONAQ_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TONAQ_UNDER_TSAN 1
#endif
#endif

// ThreadSanitizer runs the handler of a signal sent to the process later,
// at the receiving thread's next call into its runtime, even where that
// thread holds the signal off by then; and now and then it never ends the
// process by the signal at all. The cleanup's promise rests on the signal
// mask, so the cases of a signal amid threads run in the other builds.
#ifdef TONAQ_UNDER_TSAN
#define SKIP_WHERE_SIGNALS_ARE_DEFERRED()                                  \
  GTEST_SKIP() << "ThreadSanitizer defers signal handlers past the "       \
                  "thread's signal mask; the release and ASan passes run " \
                  "this case"
#else
#define SKIP_WHERE_SIGNALS_ARE_DEFERRED() static_cast<void>(0)
#endif

// Every test runs both ways: unnamed files where the file system makes
// them, and the named temporary file it falls back to.
enum class Way { kUnnamed, kNamed };

std::string way_name(const testing::TestParamInfo<Way>& info) {
  return info.param == Way::kNamed ? "Named" : "Unnamed";
}

void PrintTo(Way way, std::ostream* os) {
  *os << (way == Way::kNamed ? "named temporary file" : "unnamed file");
}

class OutputFileTest
    : public testenv::InScratchDir<testing::TestWithParam<Way>> {
 protected:
  void SetUp() override {
    named_ = GetParam() == Way::kNamed;
    if (!named_ && !testenv::makes_unnamed_files(dir_))
      GTEST_SKIP() << "the file system of " << dir_ << " makes no unnamed files";
    output_.force_named_temp(named_);
  }

  bool named_ = false;
  std::string out_ = at("out.png");
  OutputFile output_;
};

INSTANTIATE_TEST_SUITE_P(Ways, OutputFileTest,
                         testing::Values(Way::kUnnamed, Way::kNamed), way_name);

TEST_P(OutputFileTest, ExistenceIgnoresKindAndReadability) {
  EXPECT_FALSE(output_exists(out_.c_str()));
  testenv::write_text(out_, "x");
  EXPECT_TRUE(output_exists(out_.c_str()));

  std::string unreadable = dir_ + "/locked.png";
  testenv::write_text(unreadable, "x");
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  EXPECT_TRUE(output_exists(unreadable.c_str()));

  std::string subdir = dir_ + "/sub";
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  EXPECT_TRUE(output_exists(subdir.c_str()));

  std::string dangling = dir_ + "/dangling.png";
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  EXPECT_TRUE(output_exists(dangling.c_str()));
}

// The file has no name while it is written, or only a hidden temporary one
// beside the output.
TEST_P(OutputFileTest, WritesBesideTheOutputThenTakesItsName) {
  FILE* f = output_.begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  std::vector<std::string> during = files();
  if (named_) {
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".out.png.tonaq-", 0), 0u) << during[0];
    // Nobody else can open it while it is written.
    struct stat st;
    ASSERT_EQ(stat(at(during[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  } else {
    EXPECT_TRUE(during.empty());
  }
  fputs("content", f);

  ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED);
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
  EXPECT_EQ(testenv::read_text(out_), "content");
}

TEST_P(OutputFileTest, NewFileGetsTheUsualMode) {
  mode_t previous = umask(022);
  FILE* f = output_.begin(out_.c_str());
  umask(previous);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED);
  struct stat st;
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_P(OutputFileTest, NeverReplacesANameThatAppearedMeanwhile) {
  struct Case {
    const char* what;
    bool make_link;
  };
  for (Case c : {Case{"file", false}, Case{"dangling link", true}}) {
    SCOPED_TRACE(c.what);
    FILE* f = output_.begin(out_.c_str());
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    if (c.make_link) {
      ASSERT_EQ(symlink("nowhere", out_.c_str()), 0);
    } else {
      testenv::write_text(out_, "someone else's");
    }
    errno = 0;
    EXPECT_EQ(output_.commit(), OUTPUT_RENAME_FAILED);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
    if (!c.make_link) {
      EXPECT_EQ(testenv::read_text(out_), "someone else's");
    }
    ASSERT_EQ(unlink(out_.c_str()), 0);
  }
}

TEST_P(OutputFileTest, ReplaceOverwritesAnExistingFile) {
  testenv::write_text(out_, "old content, longer than the new");
  FILE* f = output_.begin(out_.c_str(), true);
  ASSERT_NE(f, nullptr);
  fputs("new", f);
  ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED);
  EXPECT_EQ(testenv::read_text(out_), "new");
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
}

TEST_P(OutputFileTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory in the way cannot be replaced even with force.
  ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  testenv::write_text(out_ + "/keep", "x");
  FILE* f = output_.begin(out_.c_str(), true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(output_.commit(), OUTPUT_RENAME_FAILED);
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
  EXPECT_EQ(testenv::read_text(out_ + "/keep"), "x");
}

TEST_P(OutputFileTest, AbandonLeavesNothing) {
  FILE* f = output_.begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  fputs("partial", f);
  output_.abandon();
  EXPECT_TRUE(files().empty());
}

TEST_P(OutputFileTest, MissingDirectoryFailsAtOnce) {
  errno = 0;
  std::string missing = dir_ + "/no/such/out.png";
  EXPECT_EQ(output_.begin(missing.c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(files().empty());
}

// The output's folder is moved, or replaced by another, while the file is
// written: the file lands in the folder it began in, or leaves nothing
// there when abandoned, and the folder now under the old path is never
// touched.
TEST_P(OutputFileTest, AMovedFolderStillGetsItsFileOrNothing) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    const std::string first = at("first"), moved = at("moved");
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    const std::string out = first + "/out.png";
    FILE* f = output_.begin(out.c_str());
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    ASSERT_EQ(rename(first.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);  // a stranger's folder
    if (commit) {
      ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED);
      EXPECT_EQ(testenv::list_dir(moved), std::vector<std::string>{"out.png"});
      EXPECT_EQ(testenv::read_text(moved + "/out.png"), "new");
    } else {
      output_.abandon();
      EXPECT_EQ(testenv::list_dir(moved), std::vector<std::string>{});
    }
    EXPECT_EQ(testenv::list_dir(first), std::vector<std::string>{});
    for (const std::string& d : {first, moved}) {
      for (const std::string& name : testenv::list_dir(d))
        unlink((d + "/" + name).c_str());
      ASSERT_EQ(rmdir(d.c_str()), 0);
    }
  }
}

// Every path through the output file closes what it opened: the folder's
// descriptor, the file's, and the unnamed file's second one.
TEST_P(OutputFileTest, EveryPathClosesItsDescriptors) {
  const int before = testenv::open_descriptor_count();
  auto check = [&](const char* what) {
    EXPECT_EQ(testenv::open_descriptor_count(), before) << what;
  };
  FILE* f = output_.begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED);
  check("new name");
  f = output_.begin(out_.c_str(), true);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED);
  check("replaced");
  f = output_.begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(output_.commit(), OUTPUT_RENAME_FAILED);
  check("name taken");
  f = output_.begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  output_.abandon();
  check("abandoned");
  EXPECT_EQ(output_.begin((dir_ + "/no/such/out.png").c_str()), nullptr);
  check("no folder");
}

// The temporary name is made in the opened directory, so it never adds to
// the length of the path: the longest name the system takes, replaced.
TEST_P(OutputFileTest, LongestPathIsReplacedToo) {
  std::string deep = dir_;
  while (deep.size() + 250 < PATH_MAX) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  std::string name = deep + "/" + std::string(PATH_MAX - 2 - deep.size(), 'n');
  ASSERT_EQ(name.size(), static_cast<size_t>(PATH_MAX - 1));
  testenv::write_text(name, "old");
  FILE* f = output_.begin(name.c_str(), true);
  ASSERT_NE(f, nullptr) << strerror(errno);
  fputs("new", f);
  ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED) << strerror(errno);
  EXPECT_EQ(testenv::read_text(name), "new");
  EXPECT_EQ(testenv::list_dir(deep).size(), 1u);
}

TEST_P(OutputFileTest, LongestBaseNameStillGetsATemporaryName) {
  // 255 bytes is the usual limit of one name; the temporary name must not
  // grow past it.
  std::string name = dir_ + "/" + std::string(251, 'n') + ".png";
  FILE* f = output_.begin(name.c_str());
  ASSERT_NE(f, nullptr) << strerror(errno);
  ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED);
  EXPECT_EQ(testenv::read_text(name), "");
}

TEST_P(OutputFileTest, WriteFailureAtFlushIsReportedAndCleanedUp) {
  // A file size limit makes the buffered bytes fail when they are flushed.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  FILE* f = output_.begin(out_.c_str(), true);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string data(1000, 'd');
  fwrite(data.data(), 1, data.size(), f);
  int result = output_.commit();
  int error = errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(result, OUTPUT_WRITE_FAILED);
  EXPECT_EQ(error, EFBIG);
  EXPECT_TRUE(files().empty());
}

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int in_child(Body body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Some of the signals dump core by default; no core file is wanted.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Every signal that ends a process by default and can be caught.
const int kFatalSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE,
                             SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

TEST_P(OutputFileTest, FatalSignalRemovesTemporaryFileAndStillKills) {
  for (int sig : kFatalSignals) {
    SCOPED_TRACE(sig);
    int status = in_child([&] {
      FILE* f = output_.begin(out_.c_str());
      if (!f) _exit(3);
      fputs("partial", f);
      fflush(f);
      raise(sig);
      _exit(4);  // not reached: the signal ends the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(files().empty());
  }
}

// SIGKILL cannot be caught: an unnamed file goes with the process, while
// the fallback's temporary name stays (and is hidden).
TEST_P(OutputFileTest, KillLeavesNothingButTheFallbacksName) {
  int status = in_child([&] {
    FILE* f = output_.begin(out_.c_str());
    if (!f) _exit(3);
    fputs("partial", f);
    fflush(f);
    raise(SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  std::vector<std::string> left = files();
  if (named_) {
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".out.png.tonaq-")) << left[0];
  } else {
    EXPECT_TRUE(left.empty());
  }
}

// Replacing keeps the old file's permission bits and, where the process
// may set them (as root here), its owner and group; the new file has them
// before it takes the name.
TEST_P(OutputFileTest, ReplacingKeepsModeAndOwner) {
  const bool root = geteuid() == 0;
  for (mode_t mode : {0600, 0640, 0604, 0751}) {
    SCOPED_TRACE(mode);
    testenv::write_text(out_, "old");
    ASSERT_EQ(chmod(out_.c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(chown(out_.c_str(), testenv::kNobodyId, testenv::kNobodyId), 0);
    }
    FILE* f = output_.begin(out_.c_str(), true);
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED);
    struct stat st;
    ASSERT_EQ(stat(out_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, root ? testenv::kNobodyId : geteuid());
    EXPECT_EQ(st.st_gid, root ? testenv::kNobodyId : getegid());
    EXPECT_EQ(testenv::read_text(out_), "new");
    EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
  }
}

// The group's bits stay only with the group: a user who cannot keep the
// old group (not a member) gets a file that its own group cannot read.
TEST_P(OutputFileTest, ReplacingWithoutTheGroupDropsTheGroupsBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another group's file";
  const gid_t other_group = 4;  // not one of nobody's groups
  testenv::write_text(out_, "old");
  ASSERT_EQ(chmod(out_.c_str(), 0664), 0);
  ASSERT_EQ(chown(out_.c_str(), testenv::kNobodyId, other_group), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  testenv::ChildResult got = testenv::run_unprivileged([&](std::string*) {
    FILE* f = output_.begin(out_.c_str(), true);
    if (!f) return 2;
    fputs("new", f);
    return output_.commit() == OUTPUT_COMMITTED ? 0 : 3;
  });
  ASSERT_EQ(got.exit_code, 0);
  struct stat st;
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testenv::kNobodyId);
  EXPECT_NE(st.st_gid, other_group);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(testenv::read_text(out_), "new");
}

// A symbolic link at the name is replaced, not followed: its target keeps
// its content and mode, and the new file has the mode of a new file.
TEST_P(OutputFileTest, ReplacingALinkMakesANewFile) {
  std::string target = dir_ + "/target";
  testenv::write_text(target, "target");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink("target", out_.c_str()), 0);
  mode_t previous = umask(022);
  FILE* f = output_.begin(out_.c_str(), true);
  umask(previous);
  ASSERT_NE(f, nullptr);
  fputs("new", f);
  ASSERT_EQ(output_.commit(), OUTPUT_COMMITTED);
  struct stat st;
  ASSERT_EQ(lstat(out_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testenv::read_text(out_), "new");
  EXPECT_EQ(testenv::read_text(target), "target");
  EXPECT_EQ(files(), (std::vector<std::string>{"out.png", "target"}));
}

// With every slot of the cleanup taken, a file that would need a
// temporary name fails at once (EMFILE) and leaves nothing; a new name
// through an unnamed file needs none. A slot given up serves again.
TEST_P(OutputFileTest, AFullCleanupTableFailsOnlyWhatNeedsIt) {
  auto slots = std::make_unique<CleanupSlot[]>(kCleanupSlots);
  int taken = 0;
  while (taken < kCleanupSlots && slots[taken].claim()) ++taken;
  ASSERT_GT(taken, kCleanupSlots / 2);  // others may hold a few
  const int before = testenv::open_descriptor_count();
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacing" : "new name");
    errno = 0;
    FILE* f = output_.begin(out_.c_str(), replace);
    if (!named_ && !replace) {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(output_.commit(), OUTPUT_COMMITTED);
      ASSERT_EQ(unlink(out_.c_str()), 0);
    } else {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(errno, EMFILE);
    }
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(testenv::open_descriptor_count(), before);
  }
  slots[0].release();
  ASSERT_NE(output_.begin(out_.c_str(), true), nullptr);
  EXPECT_EQ(output_.commit(), OUTPUT_COMMITTED);
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
}

// The name of thread t's k-th output, and what it writes there.
std::string thread_file(int thread, int k) {
  char name[32];
  snprintf(name, sizeof name, "t%d-%d.png", thread, k);
  return name;
}

std::string content_of(int thread, int k) {
  return std::string(300 + 97 * k, static_cast<char>('a' + thread)) +
         std::to_string(k);
}

// Several outputs in flight at once on several threads, as a batch writes
// them: every committed file is complete under its own name with the mode
// it should have (each thread reads the umask, which can only be read by
// setting it), an abandoned one leaves its old file or nothing, and no
// other name is left.
TEST_P(OutputFileTest, OutputsOnSeveralThreadsAtOnce) {
  const int kThreads = 8, kFiles = 30;
  const mode_t previous_umask = umask(022);
  auto name = [&](int t, int k) { return at(thread_file(t, k)); };
  for (int t = 0; t < kThreads; ++t)
    for (int k = 1; k < kFiles; k += 2) testenv::write_text(name(t, k), "old");
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto fail = [&](const char* what, int k) {
        failures[t].push_back(std::string(what) + " " + name(t, k) + ": " +
                              strerror(errno));
      };
      OutputFile outputs[3];  // three in flight on each thread
      for (OutputFile& output : outputs) output.force_named_temp(named_);
      for (int first = 0; first < kFiles; first += 3) {
        for (int k = first; k < first + 3; ++k)
          if (!outputs[k % 3].begin(name(t, k).c_str(), k % 2 == 1))
            fail("begin", k);
        for (int k = first; k < first + 3; ++k) {
          FILE* f = outputs[k % 3].stream();
          if (f) fputs(content_of(t, k).c_str(), f);
        }
        for (int k = first; k < first + 3; ++k) {
          if (k % 5 == 4) {
            outputs[k % 3].abandon();
          } else if (outputs[k % 3].commit() != OUTPUT_COMMITTED) {
            fail("commit", k);
          }
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  umask(previous_umask);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], std::vector<std::string>{});
  size_t expected_files = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kFiles; ++k) {
      SCOPED_TRACE(name(t, k));
      bool abandoned = k % 5 == 4;
      std::string want =
          abandoned ? (k % 2 == 1 ? "old" : "") : content_of(t, k);
      if (!abandoned || k % 2 == 1) ++expected_files;
      EXPECT_EQ(testenv::read_text(name(t, k)), want);
      struct stat st;
      if (stat(name(t, k).c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 0777, 0644u);
      }
    }
  EXPECT_EQ(files().size(), expected_files);
}

// A fatal signal, or exit(), while outputs on several threads are in
// flight removes every temporary name, whichever thread takes the signal:
// here one of those that hold the files, never the one that sends it.
TEST_P(OutputFileTest, ACleanupRemovesEveryFileInFlight) {
  SKIP_WHERE_SIGNALS_ARE_DEFERRED();
  const int kThreads = 4, kPerThread = 16;
  auto name = [&](int t, int k) { return at(thread_file(t, k)); };
  for (int t = 0; t < kThreads; ++t) testenv::write_text(name(t, 1), "old");
  for (bool by_exit : {false, true}) {
    SCOPED_TRACE(by_exit ? "exit" : "SIGTERM");
    int status = in_child([&] {
      std::atomic<int> ready{0};
      for (int t = 0; t < kThreads; ++t)
        std::thread([&, t] {
          OutputFile outputs[kPerThread];
          for (int k = 0; k < kPerThread; ++k) {
            outputs[k].force_named_temp(named_);
            FILE* f = outputs[k].begin(name(t, k).c_str(), k % 2 == 1);
            if (!f) _exit(3);
            fputs("partial", f);
            fflush(f);
          }
          ++ready;
          for (;;) pause();
        }).detach();
      while (ready < kThreads) usleep(100);
      if (by_exit) exit(7);
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &term, nullptr);
      kill(getpid(), SIGTERM);
      for (;;) pause();
    });
    if (by_exit) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 7);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    std::vector<std::string> left;
    for (int t = 0; t < kThreads; ++t) left.push_back(thread_file(t, 1));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(files(), left);
  }
}

// A signal at any moment of a busy batch, while threads make, name and
// remove temporary names: afterwards every name left is a complete output.
TEST_P(OutputFileTest, ASignalAmidABusyBatchLeavesOnlyCompleteFiles) {
  SKIP_WHERE_SIGNALS_ARE_DEFERRED();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int status = in_child([&] {
      std::atomic<int> ended{0};
      for (int t = 0; t < 4; ++t)
        std::thread([&, t] {
          OutputFile output;
          output.force_named_temp(named_);
          for (int k = 0;; ++k) {
            std::string out = at(thread_file(t, k));
            FILE* f = output.begin(out.c_str(), k % 2 == 1);
            if (!f) _exit(3);
            fputs(content_of(t, k % 7).c_str(), f);
            if (k % 4 == 3) {
              output.abandon();
            } else if (output.commit() != OUTPUT_COMMITTED) {
              _exit(4);
            }
            ++ended;
          }
        }).detach();
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &term, nullptr);
      // Under way on every thread, then a moment that differs each round.
      while (ended < 16) usleep(100);
      usleep(500 * round);
      kill(getpid(), SIGTERM);
      for (;;) pause();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    std::vector<std::string> left = files();
    EXPECT_FALSE(left.empty());
    for (const std::string& name : left) {
      SCOPED_TRACE(name);
      int t = -1, k = -1;
      ASSERT_EQ(sscanf(name.c_str(), "t%d-%d.png", &t, &k), 2);
      ASSERT_EQ(name, thread_file(t, k));
      EXPECT_EQ(testenv::read_text(at(name)), content_of(t, k % 7));
      EXPECT_NE(k % 4, 3);
      unlink(at(name).c_str());
    }
  }
}

TEST(OutputFile, ExitRemovesTemporaryFile) {
  // Not a testenv directory: its own exit handler would remove that one in
  // the child and hide whether ours ran.
  char dir[] = "/tmp/tonaq-exit-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/out.png";
  int status = in_child([&] {
    OutputFile output;
    output.force_named_temp(true);  // an unnamed file leaves nothing anyway
    FILE* f = output.begin(out.c_str());
    if (!f) _exit(3);
    fputs("partial", f);
    exit(99);  // as libpng's unrecoverable error does
  });
  std::vector<std::string> left = testenv::list_dir(dir);
  for (const std::string& name : left) unlink((std::string(dir) + "/" + name).c_str());
  rmdir(dir);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 99);
  EXPECT_TRUE(left.empty());
}

// Temporary names come from the kernel's randomness, not from the process
// id, the time or a sequence: two copies of one process (fork), each in a
// folder of its own, draw different names, so nobody can work out and
// plant the names a run will try.
TEST(OutputFile, TemporaryNamesAreUnpredictable) {
  const std::string dirs[2] = {testenv::make_temp_dir(), testenv::make_temp_dir()};
  OutputFile output;
  output.force_named_temp(true);
  // A name drawn first, so that any state of a generator is set up.
  FILE* first = output.begin((dirs[0] + "/first.png").c_str());
  ASSERT_NE(first, nullptr);
  output.abandon();
  std::string names[2];
  for (int i = 0; i < 2; ++i) {
    int status = in_child([&] {
      FILE* f = output.begin((dirs[i] + "/out.png").c_str());
      _exit(f ? 0 : 1);  // leaves its temporary name behind
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> left = testenv::list_dir(dirs[i]);
    ASSERT_EQ(left.size(), 1u);
    names[i] = left[0];
    EXPECT_EQ(names[i].rfind(".out.png.tonaq-", 0), 0u) << names[i];
  }
  EXPECT_NE(names[0], names[1]);
}

}  // namespace
}  // namespace tq
