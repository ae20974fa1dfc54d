// SPDX-License-Identifier: MIT
// The output file on file systems and in directories that refuse some of
// what it needs: no unnamed files, no hard links, no RENAME_NOREPLACE, no
// modes, no /proc, append-only and sticky directories. Every fallback runs
// here: a preloaded shim fails the calls that select them, and real FUSE
// mounts (bindfs, fusefat) refuse them as they do in the field. Whatever
// happens, an output name holds its previous content or a complete new
// file with the mode it should have, and no hidden file is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuse_mount.h"
#include "png_fixture.h"
#include "test_env.h"

namespace {

using testenv::FuseMount;
using testenv::have_program;
using Files = std::vector<std::string>;

const std::string kOld = "old";

mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

std::string octal(mode_t mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

class CliFileSystemTest : public testenv::InScratchDir<> {
 protected:
  void SetUp() override {
    write_png("a.png", fixture::test_picture({6, 6}));
    ASSERT_EQ(testenv::run(testenv::tonaq_bin(), {"-e", ".ref", "a.png"}, here())
                  .exit_code,
              0);
    expected_ = testenv::read_text(at("a.ref"));
    ASSERT_EQ(unlink(at("a.ref").c_str()), 0);
  }

  // Runs tonaq in the folder with `faults` (see test/call_log.c) and the
  // call log in log_.
  testenv::Result run_with_faults(const std::vector<std::string>& args,
                                  const std::string& faults,
                                  testenv::RunOptions options = {}) {
    if (options.cwd.empty()) options.cwd = dir_;
    options.env.push_back(testenv::preload_setting(CALL_LOG_LIB));
    options.env.push_back("TONAQ_FAULTS=" + faults);
    options.env.push_back("TONAQ_CALL_LOG=" + log_path_);
    unlink(log_path_.c_str());
    testenv::Result r = testenv::run(testenv::tonaq_bin(), args, options);
    log_ = testenv::read_text(log_path_);
    unlink(log_path_.c_str());
    return r;
  }

  mode_t mode_of(const std::string& path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string expected_;  // the output of a.png
  // Outside the folder, so that it never shows among the outputs.
  std::string log_path_ = testenv::make_temp_dir() + "/calls";
  std::string log_;
};

// A sanitized build preloads after its runtime, where that can be named.
bool can_preload() { return !testenv::preload_setting(CALL_LOG_LIB).empty(); }

#define REQUIRE_PRELOADING()                                        \
  if (!can_preload())                                               \
  GTEST_SKIP() << "the sanitizer runtime must come first and cannot " \
                  "be named here; no preloading"

// The named fallback, as on a file system without unnamed files.
const std::string kNamed = "o_tmpfile=EOPNOTSUPP";

struct FaultCase {
  const char* what;
  std::string faults;
  bool force;             // -f over an old 0640 file
  int exit_code;
  std::string err;
  const char* branch;     // a line the call log must hold, or ""
};

// Every errno that selects a branch of the output file, with what each
// branch leaves: the new file with its final mode, or the old file (or
// nothing) untouched, and never a hidden name.
TEST_F(CliFileSystemTest, EveryFallbackBranchLeavesACompleteFileOrNothing) {
  REQUIRE_PRELOADING();
  const std::string name_failed =
      "  error:  cannot rename the finished output to a-kv8.png: ";
  const std::string cannot_write = "  error:  cannot write a-kv8.png: ";
  const FaultCase cases[] = {
      // Unnamed files refused: the named temporary file takes over.
      {"no O_TMPFILE (EOPNOTSUPP)", kNamed, false, 0, "", "renameat2"},
      {"no O_TMPFILE (EISDIR)", "o_tmpfile=EISDIR", false, 0, "", "renameat2"},
      {"no O_TMPFILE (EINVAL)", "o_tmpfile=EINVAL", true, 0, "", "renameat"},
      {"O_TMPFILE denied", "o_tmpfile=EACCES", false, 1,
       "  error:  cannot open a-kv8.png for writing\n" + cannot_write +
           "Permission denied\n",
       ""},
      // Without RENAME_NOREPLACE a hard link refuses a taken name.
      {"no renameat2 (ENOSYS)", kNamed + ",renameat2=ENOSYS", false, 0, "",
       "linkat"},
      {"no renameat2 (EINVAL)", kNamed + ",renameat2=EINVAL", false, 0, "",
       "linkat"},
      {"the name appeared", kNamed + ",renameat2=ENOSYS,linkat=EEXIST", false,
       1, "  error:  a-kv8.png exists; not overwriting\n", "linkat failed"},
      {"renameat2 refused", kNamed + ",renameat2=EACCES", false, 1,
       name_failed + "Permission denied\n", "renameat2 failed"},
      // Hard links refused for any reason but EEXIST: test, then rename.
      {"no links (EPERM)", kNamed + ",renameat2=ENOSYS,linkat=EPERM", false, 0,
       "", "renameat"},
      {"no links (EROFS)", kNamed + ",renameat2=ENOSYS,linkat=EROFS", false, 0,
       "", "renameat"},
      {"no links (ENOSYS)", kNamed + ",renameat2=EINVAL,linkat=ENOSYS", false,
       0, "", "renameat"},
      {"no links (EOPNOTSUPP)", kNamed + ",renameat2=ENOSYS,linkat=EOPNOTSUPP",
       false, 0, "", "renameat"},
      {"no links (EMLINK)", kNamed + ",renameat2=ENOSYS,linkat=EMLINK", false,
       0, "", "renameat"},
      {"no links, rename fails", kNamed + ",renameat2=ENOSYS,linkat=EROFS,renameat=EROFS",
       false, 1, name_failed + "Read-only file system\n", "renameat failed"},
      // The unnamed file's link: through /proc, else the descriptor itself.
      {"no /proc", "linkat_proc=ENOENT", false, 0, "", "linkat_fd"},
      {"no /proc, replacing", "linkat_proc=ENOENT", true, 0, "", "linkat_fd"},
      {"no /proc, no AT_EMPTY_PATH", "linkat_proc=ENOENT,linkat_fd=ENOENT",
       false, 1, name_failed + "No such file or directory\n", "linkat_fd failed"},
      {"link refused", "linkat_proc=EROFS", false, 1,
       name_failed + "Read-only file system\n", "linkat_proc failed"},
      {"replacing link refused", "linkat_proc=EROFS", true, 1,
       name_failed + "Read-only file system\n", "linkat_proc failed"},
      // The kept mode cannot be set: the old file stays.
      {"mode refused (EPERM)", "fchmod=EPERM", true, 1,
       "  error:  cannot set the mode of a-kv8.png: Operation not permitted\n",
       ""},
      {"mode refused, named (EROFS)", kNamed + ",fchmod=EROFS", true, 1,
       "  error:  cannot set the mode of a-kv8.png: Read-only file system\n",
       ""},
      {"new file's mode refused", kNamed + ",fchmod=EPERM", false, 1,
       "  error:  cannot set the mode of a-kv8.png: Operation not permitted\n",
       ""},
      // A file system that keeps no modes: nothing to keep, no error.
      {"no modes (ENOSYS)", "fchmod=ENOSYS", true, 0, "", "fsync"},
      {"no modes, named (EOPNOTSUPP)", kNamed + ",fchmod=EOPNOTSUPP", true, 0,
       "", "fsync"},
      {"no modes, new name", kNamed + ",fchmod=ENOSYS", false, 0, "", ""},
      // No owner may be kept: the file is the caller's, as any new file.
      {"no owners", "fchown=EPERM", true, 0, "", "fsync"},
      // The stream's close reports a write that failed late: not on disk.
      {"close fails", "fclose=EIO", false, 1, cannot_write + "Input/output error\n",
       "fclose failed"},
      {"close fails, named", kNamed + ",fclose=EIO", false, 1,
       cannot_write + "Input/output error\n", "fclose failed"},
      {"close fails, named, replacing", kNamed + ",fclose=EDQUOT", true, 1,
       cannot_write + "Disk quota exceeded\n", "fclose failed"},
      // The temporary name's removal after the link fails once: retried.
      {"no renameat2, unlink fails once", kNamed + ",renameat2=ENOSYS,unlinkat=EBUSY:1",
       false, 0, "", "unlinkat failed"},
      // Not on disk: the old file stays.
      {"fsync fails", "fsync=EIO", true, 1,
       "  error:  cannot write a-kv8.png: Input/output error\n", "fsync failed"},
      {"fsync fails, named", kNamed + ",fsync=ENOSPC", true, 1,
       "  error:  cannot write a-kv8.png: No space left on device\n",
       "fsync failed"},
      // The replacing rename fails: the old file stays.
      {"replacing rename fails", "renameat=EACCES", true, 1,
       name_failed + "Permission denied\n", "renameat failed"},
      {"replacing rename fails, named", kNamed + ",renameat=EXDEV", true, 1,
       name_failed + "Invalid cross-device link\n", "renameat failed"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Linking a descriptor itself needs CAP_DAC_READ_SEARCH on older
    // kernels.
    if (c.faults == "linkat_proc=ENOENT" && geteuid() != 0) continue;
    for (const std::string& name : files())
      if (name != "a.png") unlink(at(name).c_str());
    if (c.force) {
      testenv::write_text(at("a-kv8.png"), kOld);
      ASSERT_EQ(chmod(at("a-kv8.png").c_str(), 0640), 0);
    }
    std::vector<std::string> args = {"a.png"};
    if (c.force) args.insert(args.begin(), "-f");
    testenv::Result r = run_with_faults(args, c.faults);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (*c.branch) {
      EXPECT_NE(log_.find(std::string(c.branch) + "\n"), std::string::npos)
          << log_;
    }
    const bool made = c.exit_code == 0;
    if (made || c.force) {
      EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png"}));
      EXPECT_EQ(testenv::read_text(at("a-kv8.png")), made ? expected_ : kOld);
    } else {
      EXPECT_EQ(files(), Files{"a.png"});
    }
    // The mode it should have, unless the shim pretended to keep none.
    bool modes_kept = c.faults.find("fchmod") == std::string::npos;
    if (modes_kept && (made || c.force)) {
      EXPECT_EQ(octal(mode_of(at("a-kv8.png"))),
                octal(c.force ? 0640 : new_file_mode()));
    }
  }
}

// The old owner and group cannot be kept when replacing nobody's 0640 file
// as root: a failure of the system (EIO, EROFS, EINVAL) fails the file and
// the old one stays as it was; only a process that may not give files away
// (EPERM), or a file system that keeps no owners (ENOSYS), goes on with a
// file of its own, readable by no one the old mode did not let in.
TEST_F(CliFileSystemTest, AnOwnerThatCannotBeKeptFailsTheFile) {
  REQUIRE_PRELOADING();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to replace another's file";
  const uid_t nobody = testenv::kNobodyId;
  struct Case {
    std::string faults;
    const char* reason;  // nullptr: the file is replaced
  };
  const Case cases[] = {
      {"fchown=EIO", "Input/output error"},
      {kNamed + ",fchown=EIO", "Input/output error"},
      {"fchown=EROFS", "Read-only file system"},
      {kNamed + ",fchown=EINVAL", "Invalid argument"},
      {"fchown=EPERM", nullptr},
      {kNamed + ",fchown=ENOSYS", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    testenv::write_text(at("a-kv8.png"), kOld);
    ASSERT_EQ(chown(at("a-kv8.png").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(at("a-kv8.png").c_str(), 0640), 0);
    testenv::Result r = run_with_faults({"-f", "a.png"}, c.faults);
    struct stat st;
    ASSERT_EQ(stat(at("a-kv8.png").c_str(), &st), 0);
    EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png"}));
    if (c.reason) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "  error:  cannot set the owner of a-kv8.png: " +
                           std::string(c.reason) + "\n");
      EXPECT_EQ(testenv::read_text(at("a-kv8.png")), kOld);
      EXPECT_EQ(st.st_uid, nobody);
      EXPECT_EQ(st.st_gid, nobody);
      EXPECT_EQ(octal(st.st_mode & 07777), "0640");
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(testenv::read_text(at("a-kv8.png")), expected_);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, getegid());
      EXPECT_EQ(octal(st.st_mode & 07777), "0600");
    }
  }
}

// Without RENAME_NOREPLACE the complete file takes its name by a hard link,
// and then its temporary name is removed. When that removal fails for good
// the output is complete all the same, and a warning names the second name
// it keeps; a removal that fails once is tried again (see the table above).
// A failed file's temporary name that stays is named the same way.
TEST_F(CliFileSystemTest, ASecondNameThatCannotBeRemovedIsReported) {
  REQUIRE_PRELOADING();
  const char* const errors[] = {"EIO", "EBUSY", "EPERM", "EACCES"};
  for (const char* error : errors) {
    SCOPED_TRACE(error);
    testenv::Result r = run_with_faults(
        {"a.png"}, kNamed + ",renameat2=ENOSYS,unlinkat=" + error);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Files left = files();
    ASSERT_EQ(left.size(), 3u) << r.err;
    const std::string second = left[0];
    EXPECT_TRUE(second.starts_with(".a-kv8.png.tonaq-")) << second;
    const size_t colon = r.err.rfind(": ");
    ASSERT_NE(colon, std::string::npos) << "no warning";
    const std::string why = r.err.substr(colon + 2);
    EXPECT_EQ(r.err, "  warning:  cannot remove the second name " + second +
                         " of a-kv8.png: " + why);
    EXPECT_NE(why, "Success\n");
    EXPECT_EQ(testenv::read_text(at("a-kv8.png")), expected_);
    struct stat output, link;
    ASSERT_EQ(stat(at("a-kv8.png").c_str(), &output), 0);
    ASSERT_EQ(stat(at(second).c_str(), &link), 0);
    EXPECT_EQ(output.st_ino, link.st_ino);
    ASSERT_EQ(unlink(at(second).c_str()), 0);
    ASSERT_EQ(unlink(at("a-kv8.png").c_str()), 0);
  }
  // A file that fails and cannot remove its temporary file says so too.
  testenv::Result r = run_with_faults(
      {"a.png"}, kNamed + ",renameat2=EACCES,unlinkat=EIO");
  EXPECT_EQ(r.exit_code, 1);
  Files left = files();
  ASSERT_EQ(left.size(), 2u) << r.err;
  EXPECT_TRUE(left[0].starts_with(".a-kv8.png.tonaq-")) << left[0];
  EXPECT_EQ(r.err,
            "  error:  cannot rename the finished output to a-kv8.png: "
            "Permission denied\n"
            "  warning:  cannot remove the temporary file " + left[0] +
                " beside a-kv8.png: Input/output error\n");
  ASSERT_EQ(unlink(at(left[0]).c_str()), 0);
}

// Where hard links are refused too, a new name is tested and then taken by
// a rename: a name that appeared while the file was written is found by
// that test and kept, and the finished file is thrown away. On the shim's
// file system and on FAT (fusefat), which refuses hard links itself.
void a_name_that_appears_is_kept(const std::string& dir, const std::string& out,
                                 testenv::RunOptions options) {
  fixture::write_file(dir + "/big.png",
                      fixture::encode(fixture::noise_image({700, 700, 2, false}, 5)));
  options.cwd = dir;
  const std::string name = out + "/big-kv8.png";
  bool planted = false;
  options.while_running = [&](int) {
    for (int polls = 0; polls < 20000 && !planted; ++polls) {
      for (const std::string& entry : testenv::list_dir(out))
        if (entry.find(".tonaq-") != std::string::npos) {
          testenv::write_text(name, "someone else's");
          planted = true;
        }
      if (!planted) usleep(1000);
    }
  };
  testenv::Result r =
      testenv::run(testenv::tonaq_bin(), {"-s", "1", "-d", out, "big.png"}, options);
  ASSERT_TRUE(planted) << "the hidden file never showed";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  error:  " + name + " exists; not overwriting\n");
  EXPECT_EQ(testenv::read_text(name), "someone else's");
  EXPECT_EQ(testenv::list_dir(out), Files{"big-kv8.png"});
}

TEST_F(CliFileSystemTest, WithoutHardLinksANameThatAppearedIsKept) {
  REQUIRE_PRELOADING();
  testenv::RunOptions options;
  options.env = {testenv::preload_setting(CALL_LOG_LIB),
                 "TONAQ_FAULTS=" + kNamed + ",renameat2=ENOSYS,linkat=EPERM"};
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  a_name_that_appears_is_kept(dir_, at("out"), options);
}

// A new file is never more open than its final mode: it is made private
// and takes that mode in one fchmod on its descriptor, on both paths, even
// under umask 000 and over a private file.
TEST_F(CliFileSystemTest, TheFileTakesItsFinalModeInOneStep) {
  REQUIRE_PRELOADING();
  for (const std::string& faults : {std::string(), kNamed}) {
    for (bool zero_umask : {false, true}) {
      SCOPED_TRACE(faults + (zero_umask ? " umask 000" : ""));
      testenv::write_text(at("a-kv8.png"), kOld);
      ASSERT_EQ(chmod(at("a-kv8.png").c_str(), 0600), 0);
      mode_t previous = zero_umask ? umask(0) : umask(022);
      testenv::Result replaced = run_with_faults({"-f", "a.png"}, faults);
      std::string replace_log = log_;
      ASSERT_EQ(unlink(at("a-kv8.png").c_str()), 0);
      testenv::Result made = run_with_faults({"a.png"}, faults);
      umask(previous);
      EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
      EXPECT_EQ(made.exit_code, 0) << made.err;
      auto chmods = [](const std::string& log) {
        std::string lines;
        for (size_t at = log.find("fchmod"); at != std::string::npos;
             at = log.find("fchmod", at + 1))
          lines += log.substr(at, log.find('\n', at) - at + 1);
        return lines;
      };
      EXPECT_EQ(chmods(replace_log), "fchmod 0600\n");
      EXPECT_EQ(chmods(log_), "fchmod " + octal(zero_umask ? 0666 : 0644) + "\n");
      EXPECT_EQ(octal(mode_of(at("a-kv8.png"))), octal(zero_umask ? 0666 : 0644));
      ASSERT_EQ(unlink(at("a-kv8.png").c_str()), 0);
    }
  }
}

// Another user watches the folder (inotify) and tries to open every hidden
// file the moment it appears or changes mode, while root replaces its
// private file again and again on the named fallback under umask 000:
// the replacement is never open to anyone else before it has its name.
TEST_F(CliFileSystemTest, AWatcherNeverOpensTheReplacementOfAPrivateFile) {
  REQUIRE_PRELOADING();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to watch as another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int stop[2], counted[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(counted), 0);
  fflush(nullptr);
  pid_t watcher = fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    close(stop[1]);
    close(counted[0]);
    int opened = 0, events = 0;
    int fd = testenv::become_unprivileged() ? inotify_init1(IN_NONBLOCK) : -1;
    if (fd < 0 || inotify_add_watch(fd, dir_.c_str(), IN_CREATE | IN_ATTRIB) < 0)
      _exit(2);
    if (write(counted[1], "r", 1) != 1) _exit(2);  // watching now
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (poll(fds, 2, 10000) <= 0 || fds[1].revents) break;
      alignas(inotify_event) char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        at += sizeof(inotify_event) + event->len;
        if (event->len == 0 || !strstr(event->name, ".tonaq-")) continue;
        ++events;
        int file = open((dir_ + "/" + event->name).c_str(), O_RDONLY);
        if (file >= 0) {
          ++opened;
          close(file);
        }
      }
    }
    std::string report = std::to_string(opened) + " " + std::to_string(events);
    (void)!write(counted[1], report.data(), report.size());
    _exit(0);
  }
  close(stop[0]);
  close(counted[1]);
  char ready = 0;
  ASSERT_EQ(read(counted[0], &ready, 1), 1);
  mode_t previous = umask(0);
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    testenv::write_text(at("a-kv8.png"), kOld);
    chmod(at("a-kv8.png").c_str(), 0600);
    failed += run_with_faults({"-f", "a.png"}, kNamed).exit_code != 0;
  }
  umask(previous);
  close(stop[1]);
  std::string report;
  char buffer[64];
  for (ssize_t n; (n = read(counted[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<size_t>(n));
  close(counted[0]);
  int status = 0;
  waitpid(watcher, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  int opened = -1, events = -1;
  ASSERT_EQ(sscanf(report.c_str(), "%d %d", &opened, &events), 2) << report;
  EXPECT_EQ(failed, 0);
  EXPECT_GE(events, 300) << "the watcher saw too little to tell";
  EXPECT_EQ(opened, 0) << "of " << events << " events";
  EXPECT_EQ(octal(mode_of(at("a-kv8.png"))), "0600");
}

// In a shared directory (sticky, as /tmp), a file another user planted at
// the output's name passes on neither its owner nor its mode: root's
// output is root's and private (0600) under the usual umask, since the old
// mode was the planter's, and the planter cannot read it; on both paths. A
// file of the directory's owner is still replaced in kind.
TEST_F(CliFileSystemTest, AFilePlantedInAStickyDirectoryPassesOnNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  const uid_t nobody = testenv::kNobodyId;
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(at("owned").c_str(), 01777), 0);
  ASSERT_EQ(chown(at("owned").c_str(), nobody, nobody), 0);
  std::vector<std::string> ways = {""};
  if (can_preload()) ways.push_back(kNamed);
  for (const std::string& faults : ways) {
    SCOPED_TRACE(faults.empty() ? "unnamed file" : "named fallback");
    for (const std::string& out : {at("a-kv8.png"), at("owned/a-kv8.png")}) {
      testenv::write_text(out, kOld);
      ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
      ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    }
    auto convert = [&](const std::vector<std::string>& args) {
      return faults.empty() ? testenv::run(testenv::tonaq_bin(), args, here())
                            : run_with_faults(args, faults);
    };
    mode_t previous = umask(022);
    testenv::Result r = convert({"-f", "a.png"});
    testenv::Result owned = convert({"-f", "-d", "owned", "a.png"});
    umask(previous);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(owned.exit_code, 0) << owned.err;
    struct stat st;
    ASSERT_EQ(stat(at("a-kv8.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, getegid());
    EXPECT_EQ(octal(st.st_mode & 07777), "0600");
    EXPECT_EQ(testenv::read_text(at("a-kv8.png")), expected_);
    const std::string output = at("a-kv8.png");
    testenv::ChildResult planter = testenv::run_unprivileged([&](std::string*) {
      int fd = open(output.c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
      return fd >= 0 ? 1 : errno == EACCES ? 0 : 2;
    });
    EXPECT_EQ(planter.exit_code, 0) << "1: the planter reads the output";
    ASSERT_EQ(stat(at("owned/a-kv8.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(octal(st.st_mode & 07777), "0666");
    EXPECT_EQ(testenv::read_text(at("owned/a-kv8.png")), expected_);
    EXPECT_EQ(files(), (Files{"a-kv8.png", "a.png", "owned"}));
    EXPECT_EQ(testenv::list_dir(at("owned")), Files{"a-kv8.png"});
  }
}

// The output's directory is opened for reading where it can be; one that
// may be written and entered but not read still takes outputs.
TEST_F(CliFileSystemTest, AnUnreadableDirectoryStillTakesOutputs) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("wx").c_str(), 0733), 0);
  ASSERT_EQ(chmod(at("wx").c_str(), 0733), 0);
  testenv::RunOptions options = here();
  options.unprivileged = true;
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(at("wx").c_str(), 0300), 0);  // for its owner alone
  }
  testenv::Result r =
      testenv::run(testenv::tonaq_bin(), {"-d", "wx", "a.png"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(chmod(at("wx").c_str(), 0755), 0);
  EXPECT_EQ(testenv::read_text(at("wx/a-kv8.png")), expected_);
  EXPECT_EQ(testenv::list_dir(at("wx")), Files{"a-kv8.png"});
}

// Undoes chattr +a, so that the folder can be removed.
struct AppendOnly {
  explicit AppendOnly(const std::string& dir) : dir_(dir) {
    set = std::system(("chattr +a '" + dir + "' 2>/dev/null").c_str()) == 0;
  }
  ~AppendOnly() {
    if (set) (void)!std::system(("chattr -a '" + dir_ + "'").c_str());
  }
  std::string dir_;
  bool set = false;
};

// An append-only directory takes new names but lets none be replaced or
// removed: -f, and the named fallback, fail at once with nothing left;
// a new name through an unnamed file still works.
TEST_F(CliFileSystemTest, AnAppendOnlyDirectoryFailsReplacingBeforeTheWork) {
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  testenv::write_text(at("out/a-kv8.png"), kOld);
  AppendOnly append_only(at("out"));
  if (!append_only.set)
    GTEST_SKIP() << "chattr +a is not available here (needs root and ext4, "
                    "XFS, Btrfs or tmpfs)";
  const std::string refused =
      "  error:  cannot open out/a-kv8.png for writing\n"
      "  error:  cannot write out/a-kv8.png: Operation not permitted\n";
  testenv::Result r =
      testenv::run(testenv::tonaq_bin(), {"-f", "-d", "out", "a.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, refused);
  EXPECT_EQ(testenv::list_dir(at("out")), Files{"a-kv8.png"});
  EXPECT_EQ(testenv::read_text(at("out/a-kv8.png")), kOld);

  r = testenv::run(testenv::tonaq_bin(), {"-e", "_b.png", "-d", "out", "a.png"},
                   here());
  if (testenv::makes_unnamed_files(at("out"))) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testenv::read_text(at("out/a_b.png")), expected_);
  }
  if (!can_preload()) return;
  r = run_with_faults({"-e", "_c.png", "-d", "out", "a.png"}, kNamed);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "  error:  cannot open out/a_c.png for writing\n"
            "  error:  cannot write out/a_c.png: Operation not permitted\n");
  for (const std::string& name : testenv::list_dir(at("out")))
    EXPECT_TRUE(name == "a-kv8.png" || name == "a_b.png") << name;
}

// A batch never runs out of descriptors: 1,200 files under a limit of 64
// open descriptors, where one left open per file would fail the rest.
TEST_F(CliFileSystemTest, ABatchOfManyFilesFitsInFewDescriptors) {
  ASSERT_EQ(mkdir(at("in").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  std::vector<uint8_t> png = fixture::encode(fixture::test_picture({3, 2}));
  std::vector<std::string> args = {"-d", "out"};
  for (int i = 0; i < 1200; ++i) {
    std::string name = "in/" + std::to_string(i) + ".png";
    fixture::write_file(at(name), png);
    args.push_back(name);
  }
  testenv::RunOptions options = here();
  options.open_files_limit = 64;
  for (const std::string& faults : {std::string(), kNamed}) {
    if (!faults.empty() && !can_preload()) continue;
    SCOPED_TRACE(faults.empty() ? "unnamed files" : "named fallback");
    testenv::Result r = faults.empty()
                            ? testenv::run(testenv::tonaq_bin(), args, options)
                            : run_with_faults(args, faults, options);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 500);
    EXPECT_EQ(testenv::list_dir(at("out"), "-kv8.png").size(), 1200u);
    EXPECT_EQ(testenv::list_dir(at("out")).size(), 1200u);
    for (const std::string& name : testenv::list_dir(at("out")))
      unlink(at("out/" + name).c_str());
  }
}

// Converts a.png into `mnt` and over its output there, and checks what a
// user sees: the complete file, the kept mode where the file system keeps
// modes, and no hidden name.
void convert_on(const std::string& dir, const std::string& mnt,
                const std::string& expected, bool keeps_modes) {
  testenv::RunOptions options;
  options.cwd = dir;
  testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-d", mnt, "a.png"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testenv::read_text(mnt + "/a-kv8.png"), expected);
  if (keeps_modes) {
    ASSERT_EQ(chmod((mnt + "/a-kv8.png").c_str(), 0640), 0);
  }
  r = testenv::run(testenv::tonaq_bin(), {"-d", mnt, "a.png"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  error:  " + mnt + "/a-kv8.png exists; not overwriting\n");
  r = testenv::run(testenv::tonaq_bin(), {"-f", "-d", mnt, "a.png"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testenv::read_text(mnt + "/a-kv8.png"), expected);
  struct stat st;
  ASSERT_EQ(stat((mnt + "/a-kv8.png").c_str(), &st), 0);
  if (keeps_modes) {
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  EXPECT_EQ(testenv::list_dir(mnt), Files{"a-kv8.png"});
}

// The output's folder `root`/out is moved away, and another put in its
// place, while a long run writes its hidden file there: the output lands
// in the folder it began in, and nothing else is left in either. With
// `may_fail` (fusefat, which loses a renamed folder's open files) the
// file may fail instead, leaving nothing at all.
void move_the_folder_while_writing(const std::string& dir,
                                   const std::string& root,
                                   testenv::RunOptions options,
                                   bool may_fail = false) {
  fixture::write_file(dir + "/big.png",
                      fixture::encode(fixture::noise_image({1000, 1000, 2, false}, 7)));
  const std::string out = root + "/out", moved = root + "/moved";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  options.cwd = dir;
  bool swapped = false;
  options.while_running = [&](int) {
    for (int polls = 0; polls < 20000 && !swapped; ++polls) {
      for (const std::string& name : testenv::list_dir(out))
        if (name.find(".tonaq-") != std::string::npos)
          swapped = rename(out.c_str(), moved.c_str()) == 0 &&
                    mkdir(out.c_str(), 0755) == 0;
      if (!swapped) usleep(1000);
    }
  };
  testenv::Result r =
      testenv::run(testenv::tonaq_bin(), {"-s", "1", "-d", out, "big.png"}, options);
  ASSERT_TRUE(swapped) << "the hidden file never showed";
  EXPECT_EQ(testenv::list_dir(out), Files{});
  if (may_fail && r.exit_code == 1) {
    EXPECT_EQ(r.err.rfind("  error:  cannot rename the finished output to ", 0), 0u)
        << r.err;
    EXPECT_EQ(testenv::list_dir(moved), Files{});
    return;
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testenv::list_dir(moved), Files{"big-kv8.png"});
  EXPECT_TRUE(fixture::decode(fixture::read_file(moved + "/big-kv8.png")));
}

TEST_F(CliFileSystemTest, AMovedFolderGetsItsOutput) {
  REQUIRE_PRELOADING();
  testenv::RunOptions options;
  options.env = {testenv::preload_setting(CALL_LOG_LIB), "TONAQ_FAULTS=" + kNamed};
  move_the_folder_while_writing(dir_, dir_, options);
}

// A signal ends a run on the named fallback over FUSE: the temporary file
// is closed before its name is removed, so the file system never has to
// keep an open file under a hidden name of its own (".fuse_hidden...",
// which libfuse renames an open file to when it is removed). `src` is the
// folder under the mount `mnt`, watched (inotify) for every name made.
void a_signal_leaves_no_hidden_name(const std::string& dir, const std::string& src,
                                    const std::string& mnt) {
  fixture::write_file(dir + "/big.png",
                      fixture::encode(fixture::noise_image({1000, 1000, 2, false}, 9)));
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, src.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    testenv::RunOptions options;
    options.cwd = dir;
    bool sent = false;
    options.while_running = [&](int pid) {
      for (int polls = 0; polls < 20000 && !sent; ++polls) {
        for (const std::string& name : testenv::list_dir(src))
          if (name.find(".tonaq-") != std::string::npos)
            sent = kill(pid, sig) == 0;
        if (!sent) usleep(1000);
      }
    };
    testenv::Result r =
        testenv::run(testenv::tonaq_bin(), {"-s", "1", "-d", mnt, "big.png"}, options);
    ASSERT_TRUE(sent) << "the hidden file never showed: " << r.err;
    EXPECT_EQ(r.signal, sig);
    // The file system lets go of a closed file on its own time.
    for (int polls = 0; polls < 2000 && !testenv::list_dir(src).empty(); ++polls)
      usleep(1000);
    EXPECT_EQ(testenv::list_dir(src), Files{});
  }
  Files made;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + event->len;
      if (event->len > 0) made.push_back(event->name);
    }
  close(watch);
  EXPECT_EQ(made.size(), 3u);
  for (const std::string& name : made)
    EXPECT_TRUE(name.starts_with(".big-kv8.png.tonaq-")) << name;
}

// bindfs: no unnamed files, so the named fallback, on a file system that
// keeps modes.
TEST_F(CliFileSystemTest, OnBindfs) {
  if (!have_program("bindfs")) GTEST_SKIP() << "bindfs is not installed";
  ASSERT_EQ(mkdir(at("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  FuseMount mount("bindfs --no-allow-other '" + at("src") + "' '" + at("mnt") + "'",
                  at("mnt"));
  if (!mount.mounted()) GTEST_SKIP() << "no FUSE here: " << mount.why_not();
  EXPECT_FALSE(testenv::makes_unnamed_files(at("mnt")));
  convert_on(dir_, at("mnt"), expected_, true);
  move_the_folder_while_writing(dir_, at("mnt"), {});
  for (const std::string& name : testenv::list_dir(at("src")))
    ASSERT_EQ(std::system(("rm -r '" + at("src/" + name) + "'").c_str()), 0);
  a_signal_leaves_no_hidden_name(dir_, at("src"), at("mnt"));
}

// FAT through fusefat: no unnamed files, no hard links, no modes, no
// owners; outputs still come out whole, as with cp.
TEST_F(CliFileSystemTest, OnFusefat) {
  if (!have_program("fusefat") || !have_program("mkfs.vfat"))
    GTEST_SKIP() << "fusefat or mkfs.vfat (dosfstools) is not installed";
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  ASSERT_EQ(std::system(("mkfs.vfat -C '" + at("fat.img") + "' 4096 >/dev/null 2>&1").c_str()), 0);
  FuseMount mount("fusefat -o rw+ '" + at("fat.img") + "' '" + at("mnt") + "'",
                  at("mnt"));
  if (!mount.mounted()) GTEST_SKIP() << "no FUSE here: " << mount.why_not();
  convert_on(dir_, at("mnt"), expected_, false);
  ASSERT_EQ(unlink(at("mnt/a-kv8.png").c_str()), 0);
  move_the_folder_while_writing(dir_, at("mnt"), {}, true);
  for (const char* folder : {"mnt/out", "mnt/moved"})
    ASSERT_EQ(std::system(("rm -rf '" + at(folder) + "'").c_str()), 0);
  ASSERT_EQ(mkdir(at("mnt/out").c_str(), 0755), 0);
  a_name_that_appears_is_kept(dir_, at("mnt/out"), {});
}

// A FAT root folder has a fixed number of entries: once they are taken, no
// output can be made there, and the line says why, as the file system does.
TEST_F(CliFileSystemTest, AFullFatFolderSaysWhy) {
  if (!have_program("fusefat") || !have_program("mkfs.vfat"))
    GTEST_SKIP() << "fusefat or mkfs.vfat (dosfstools) is not installed";
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  ASSERT_EQ(std::system(("mkfs.vfat -r 16 -C '" + at("fat.img") +
                         "' 4096 >/dev/null 2>&1").c_str()),
            0);
  FuseMount mount("fusefat -o rw+ '" + at("fat.img") + "' '" + at("mnt") + "'",
                  at("mnt"));
  if (!mount.mounted()) GTEST_SKIP() << "no FUSE here: " << mount.why_not();
  int error = 0;
  for (int i = 0; i < 64 && error == 0; ++i) {
    int fd = open(at("mnt/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) error = errno;
    if (fd >= 0) close(fd);
  }
  ASSERT_NE(error, 0) << "the folder never filled";
  testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-d", "mnt", "a.png"}, here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  error:  cannot open mnt/a-kv8.png for writing\n"
                   "  error:  cannot write mnt/a-kv8.png: " +
                       std::string(strerror(error)) + "\n");
}

}  // namespace
