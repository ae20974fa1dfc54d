// SPDX-License-Identifier: MIT
#include "tonaq/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "test_env.h"

namespace tq {
namespace {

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
    output_force_named_temp(named_);
  }
  void TearDown() override { output_force_named_temp(false); }

  bool named_ = false;
  std::string out_ = at("out.png");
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
  FILE* f = output_begin(out_.c_str());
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

  ASSERT_EQ(output_commit(f, out_.c_str(), false), OUTPUT_COMMITTED);
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
  EXPECT_EQ(testenv::read_text(out_), "content");
}

TEST_P(OutputFileTest, NewFileGetsTheUsualMode) {
  mode_t previous = umask(022);
  FILE* f = output_begin(out_.c_str());
  umask(previous);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(output_commit(f, out_.c_str(), false), OUTPUT_COMMITTED);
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
    FILE* f = output_begin(out_.c_str());
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    if (c.make_link) {
      ASSERT_EQ(symlink("nowhere", out_.c_str()), 0);
    } else {
      testenv::write_text(out_, "someone else's");
    }
    errno = 0;
    EXPECT_EQ(output_commit(f, out_.c_str(), false), OUTPUT_RENAME_FAILED);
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
  FILE* f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  fputs("new", f);
  ASSERT_EQ(output_commit(f, out_.c_str(), true), OUTPUT_COMMITTED);
  EXPECT_EQ(testenv::read_text(out_), "new");
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
}

TEST_P(OutputFileTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory in the way cannot be replaced even with force.
  ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  testenv::write_text(out_ + "/keep", "x");
  FILE* f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(output_commit(f, out_.c_str(), true), OUTPUT_RENAME_FAILED);
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
  EXPECT_EQ(testenv::read_text(out_ + "/keep"), "x");
}

TEST_P(OutputFileTest, AbandonLeavesNothing) {
  FILE* f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  fputs("partial", f);
  output_abandon(f);
  EXPECT_TRUE(files().empty());
}

TEST_P(OutputFileTest, MissingDirectoryFailsAtOnce) {
  errno = 0;
  std::string missing = dir_ + "/no/such/out.png";
  EXPECT_EQ(output_begin(missing.c_str()), nullptr);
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
    FILE* f = output_begin(out.c_str());
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    ASSERT_EQ(rename(first.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);  // a stranger's folder
    if (commit) {
      ASSERT_EQ(output_commit(f, out.c_str(), false), OUTPUT_COMMITTED);
      EXPECT_EQ(testenv::list_dir(moved), std::vector<std::string>{"out.png"});
      EXPECT_EQ(testenv::read_text(moved + "/out.png"), "new");
    } else {
      output_abandon(f);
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
  FILE* f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(output_commit(f, out_.c_str(), false), OUTPUT_COMMITTED);
  check("new name");
  f = output_begin(out_.c_str(), true);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(output_commit(f, out_.c_str(), true), OUTPUT_COMMITTED);
  check("replaced");
  f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(output_commit(f, out_.c_str(), false), OUTPUT_RENAME_FAILED);
  check("name taken");
  f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  output_abandon(f);
  check("abandoned");
  EXPECT_EQ(output_begin((dir_ + "/no/such/out.png").c_str()), nullptr);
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
  FILE* f = output_begin(name.c_str(), true);
  ASSERT_NE(f, nullptr) << strerror(errno);
  fputs("new", f);
  ASSERT_EQ(output_commit(f, name.c_str(), true), OUTPUT_COMMITTED)
      << strerror(errno);
  EXPECT_EQ(testenv::read_text(name), "new");
  EXPECT_EQ(testenv::list_dir(deep).size(), 1u);
}

TEST_P(OutputFileTest, LongestBaseNameStillGetsATemporaryName) {
  // 255 bytes is the usual limit of one name; the temporary name must not
  // grow past it.
  std::string name = dir_ + "/" + std::string(251, 'n') + ".png";
  FILE* f = output_begin(name.c_str());
  ASSERT_NE(f, nullptr) << strerror(errno);
  ASSERT_EQ(output_commit(f, name.c_str(), false), OUTPUT_COMMITTED);
  EXPECT_EQ(testenv::read_text(name), "");
}

TEST_P(OutputFileTest, WriteFailureAtFlushIsReportedAndCleanedUp) {
  // A file size limit makes the buffered bytes fail when they are flushed.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  FILE* f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string data(1000, 'd');
  fwrite(data.data(), 1, data.size(), f);
  int result = output_commit(f, out_.c_str(), true);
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
      FILE* f = output_begin(out_.c_str());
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
    FILE* f = output_begin(out_.c_str());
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
    FILE* f = output_begin(out_.c_str());
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    ASSERT_EQ(output_commit(f, out_.c_str(), true), OUTPUT_COMMITTED);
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
    output_force_named_temp(named_);
    FILE* f = output_begin(out_.c_str());
    if (!f) return 2;
    fputs("new", f);
    return output_commit(f, out_.c_str(), true) == OUTPUT_COMMITTED ? 0 : 3;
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
  FILE* f = output_begin(out_.c_str());
  umask(previous);
  ASSERT_NE(f, nullptr);
  fputs("new", f);
  ASSERT_EQ(output_commit(f, out_.c_str(), true), OUTPUT_COMMITTED);
  struct stat st;
  ASSERT_EQ(lstat(out_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testenv::read_text(out_), "new");
  EXPECT_EQ(testenv::read_text(target), "target");
  EXPECT_EQ(files(), (std::vector<std::string>{"out.png", "target"}));
}

TEST(OutputFile, ExitRemovesTemporaryFile) {
  // Not a testenv directory: its own exit handler would remove that one in
  // the child and hide whether ours ran.
  char dir[] = "/tmp/tonaq-exit-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/out.png";
  int status = in_child([&] {
    output_force_named_temp(true);  // an unnamed file leaves nothing anyway
    FILE* f = output_begin(out.c_str());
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
  output_force_named_temp(true);
  // A name drawn first, so that any state of a generator is set up.
  FILE* first = output_begin((dirs[0] + "/first.png").c_str());
  ASSERT_NE(first, nullptr);
  output_abandon(first);
  std::string names[2];
  for (int i = 0; i < 2; ++i) {
    int status = in_child([&] {
      FILE* f = output_begin((dirs[i] + "/out.png").c_str());
      _exit(f ? 0 : 1);  // leaves its temporary name behind
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> left = testenv::list_dir(dirs[i]);
    ASSERT_EQ(left.size(), 1u);
    names[i] = left[0];
    EXPECT_EQ(names[i].rfind(".out.png.tonaq-", 0), 0u) << names[i];
  }
  output_force_named_temp(false);
  EXPECT_NE(names[0], names[1]);
}

}  // namespace
}  // namespace tq
