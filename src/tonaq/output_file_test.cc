#include "tonaq/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "test_env.h"

namespace tq {
namespace {

class OutputFileTest : public testenv::InScratchDir<> {
 protected:
  std::string out_ = at("out.png");
};

TEST_F(OutputFileTest, ExistenceIgnoresKindAndReadability) {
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

TEST_F(OutputFileTest, WritesBesideTheOutputThenTakesItsName) {
  FILE* f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  std::vector<std::string> during = files();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].rfind(".out.png.tonaq-", 0), 0u) << during[0];
  fputs("content", f);

  ASSERT_EQ(output_commit(f, out_.c_str(), false), OUTPUT_COMMITTED);
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
  EXPECT_EQ(testenv::read_text(out_), "content");
}

TEST_F(OutputFileTest, NewFileGetsTheUsualMode) {
  mode_t previous = umask(022);
  FILE* f = output_begin(out_.c_str());
  umask(previous);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(output_commit(f, out_.c_str(), false), OUTPUT_COMMITTED);
  struct stat st;
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(OutputFileTest, NeverReplacesANameThatAppearedMeanwhile) {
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

TEST_F(OutputFileTest, ReplaceOverwritesAnExistingFile) {
  testenv::write_text(out_, "old content, longer than the new");
  FILE* f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  fputs("new", f);
  ASSERT_EQ(output_commit(f, out_.c_str(), true), OUTPUT_COMMITTED);
  EXPECT_EQ(testenv::read_text(out_), "new");
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
}

TEST_F(OutputFileTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory in the way cannot be replaced even with force.
  ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  testenv::write_text(out_ + "/keep", "x");
  FILE* f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(output_commit(f, out_.c_str(), true), OUTPUT_RENAME_FAILED);
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
  EXPECT_EQ(testenv::read_text(out_ + "/keep"), "x");
}

TEST_F(OutputFileTest, AbandonLeavesNothing) {
  FILE* f = output_begin(out_.c_str());
  ASSERT_NE(f, nullptr);
  fputs("partial", f);
  output_abandon(f);
  EXPECT_TRUE(files().empty());
}

TEST_F(OutputFileTest, MissingDirectoryFailsAtOnce) {
  errno = 0;
  std::string missing = dir_ + "/no/such/out.png";
  EXPECT_EQ(output_begin(missing.c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(files().empty());
}

TEST_F(OutputFileTest, LongestBaseNameStillGetsATemporaryName) {
  // 255 bytes is the usual limit of one name; the temporary name must not
  // grow past it.
  std::string name = dir_ + "/" + std::string(251, 'n') + ".png";
  FILE* f = output_begin(name.c_str());
  ASSERT_NE(f, nullptr) << strerror(errno);
  ASSERT_EQ(output_commit(f, name.c_str(), false), OUTPUT_COMMITTED);
  EXPECT_EQ(testenv::read_text(name), "");
}

TEST_F(OutputFileTest, WriteFailureAtFlushIsReportedAndCleanedUp) {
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
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(OutputFileTest, FatalSignalRemovesTemporaryFileAndStillKills) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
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

// Handlers are installed once per process; ctest runs each test in a
// process of its own, so here they are installed for the first time.
TEST(OutputFile, ExitRemovesTemporaryFile) {
  // Not a testenv directory: its own exit handler would remove that one in
  // the child and hide whether ours ran.
  char dir[] = "/tmp/tonaq-exit-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/out.png";
  int status = in_child([&] {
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

}  // namespace
}  // namespace tq
