// SPDX-License-Identifier: MIT
#include "test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

// Starts programs as child processes, captures what they print and how they end, and gives tests
// scratch directories, file helpers and paths. run() prepares descriptors, arguments and
// environment, spawns the program, then reads both output pipes on threads while the calling
// thread feeds standard input. run_unprivileged() forks instead and runs a function in the child.
// Both keep one order at the end: wait without reaping, disarm the ChildTimeLimit, then reap.
// Directories from make_temp_dir() go into one process-wide list that an exit handler removes.
extern char** environ;

namespace testenv {
namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Never destroyed: the atexit handler that removes the directories runs
// after the destructors of statics built later than its registration.
std::vector<std::string>& temp_dirs() {
  static auto* dirs = new std::vector<std::string>;
  return *dirs;
}

// The process that made the directories; a forked child (a death test)
// that exits must not remove them under its parent.
pid_t temp_dirs_owner = 0;

void remove_temp_dirs() {
  if (getpid() != temp_dirs_owner) return;
  for (const std::string& dir : temp_dirs()) {
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them writable.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    // The loop body runs on a directory before the increment descends into it, so a nested
    // directory without permissions is opened up in time to be entered.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_directory(ignored))
        std::filesystem::permissions(it->path(),
                                     std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add,
                                     ignored);
    }
    std::filesystem::remove_all(dir, ignored);
  }
}

// Reads all of `fd` into `out` until end of file.
void drain(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read may return less than was written at once, so chunks are appended until read reports
    // 0, which happens only when every copy of the write end is closed.
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
}

// Filters the inherited variables, then appends options.env unchanged. With PATH=/bin inherited
// and "PATH=/x" in options.env, the child gets only PATH=/x. Since unset filters only inherited
// entries, a name in both lists is still set.
std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool removed =
        std::find(options.unset.begin(), options.unset.end(), name) !=
        options.unset.end();
    bool replaced = std::any_of(
        options.env.begin(), options.env.end(), [&](const std::string& s) {
          return s.substr(0, s.find('=')) == name;
        });
    if (!removed && !replaced) env.push_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

// The build tree may lie where nobody cannot reach (in a private home): a
// copy of the program in a directory of its own that anyone may enter.
std::string copy_for_nobody(const std::string& program) {
  // Held during the copying too, so two threads asking for the same program share one copy instead
  // of making two.
  static std::mutex lock;
  static auto* copies = new std::vector<std::pair<std::string, std::string>>;
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [original, copy] : *copies)
    if (original == program) return copy;
  std::string dir = make_temp_dir();
  // mkdtemp creates the directory with mode 0700, which would keep nobody out.
  chmod(dir.c_str(), 0755);
  std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
  std::filesystem::copy_file(program, copy);
  chmod(copy.c_str(), 0755);
  copies->emplace_back(program, copy);
  return copy;
}

// Waits for the child `pid` to end, leaving it to be reaped.
void wait_until_ended(pid_t pid) {
  // WNOWAIT leaves the ended child as a zombie, so its pid cannot be reused until the caller's
  // waitpid.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

// Kills the child `pid` when it is still running after `seconds`, and
// fails the test; disarmed by its destructor, which the caller reaches
// once the child has ended.
class ChildTimeLimit {
 public:
  ChildTimeLimit(pid_t pid, int seconds, const std::string& what)
      : thread_([this, pid, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          // Returns the value of done_, so it is false only when the time ran out first. A
          // destructor that sets done_ before this wait begins is noticed as well.
          if (cv_.wait_for(lock, std::chrono::seconds(seconds),
                           [this] { return done_; }))
            return;
          // Sent with the mutex held: the destructor cannot finish in between, so the pid still
          // belongs to the unreaped child.
          kill(pid, SIGKILL);
          expired_ = true;
        }),
        seconds_(seconds),
        what_(what) {}
  ~ChildTimeLimit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Read without the lock because the thread has been joined. The failure is reported on the
    // thread that destroys the object.
    if (expired_)
      ADD_FAILURE() << what_ << " still ran after " << seconds_
                    << " seconds and was killed";
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  // Declared after the mutex, condition and flags, because the thread starts during construction
  // and uses them at once. It does not touch the members below.
  std::thread thread_;
  int seconds_;
  std::string what_;
};

}  // namespace

// Gives an empty string when the variable is unset, empty or does not name a directory;
// shared_path() passes that result on.
std::string shared_dir() {
  const char* dir = getenv("TONAQ_SHARED_DIR");
  if (!dir || !*dir || !is_dir(dir)) return "";
  return dir;
}

std::string shared_path(const std::string& sub) {
  std::string base = shared_dir();
  if (base.empty()) return "";
  std::string path = base + "/" + sub;
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? path : "";
}

std::string tonaq_bin() { return TONAQ_BIN; }
std::string tonaq_mt_bin() { return TONAQ_MT_BIN; }
std::string source_dir() { return TONAQ_SOURCE_DIR; }

std::string make_temp_dir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                        "/tonaq-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  static std::once_flag registered;
  // Build the list before registering the handler, so that it is destroyed
  // only after the handler has run.
  std::call_once(registered, [] {
    temp_dirs();
    temp_dirs_owner = getpid();
    atexit(remove_temp_dirs);
  });
  temp_dirs().push_back(buffer.data());
  return buffer.data();
}

// Returns bare names, sorted because readdir promises no order. An empty suffix matches every
// name, and a directory that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string& dir,
                                  const std::string& suffix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The size test comes first: for "ab" and ".txt", 2 - 4 would wrap around and compare would
    // throw.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string read_text(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

void write_text(const std::string& path, const std::string& text) {
  fixture::write_file(path, as_bytes(text));
}

std::vector<uint8_t> as_bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string as_string(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Throws when the pipes or the program cannot be set up; otherwise blocks until the child has
// ended and its output is read. With stdout_file set, result.out stays empty.
Result run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.stdin_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_file.c_str(),
                                     O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  }
  if (!options.stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child must drop its copy of in_pipe[1], or it would hold its own standard input open and
  // never see end of file.
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1],
                 err_pipe[0], err_pipe[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  // Actions run in the order added, so this can close descriptors 0 to 2 after they were set up
  // above.
  for (int fd : options.closed_fds) posix_spawn_file_actions_addclose(&actions, fd);
  // Comes after the opens, so relative stdin_file and stdout_file paths are resolved in the test's
  // directory, not in cwd.
  if (!options.cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv_strings = args;
  argv_strings.insert(argv_strings.begin(), program);
  std::string executable = program;
  // A negative limit means unset; 0 is a real limit.
  if (options.file_size_blocks >= 0 || options.open_files_limit >= 0 ||
      !options.ignored_signals.empty()) {
    // posix_spawn cannot set limits or ignore signals: a shell does, then
    // becomes the program (same pid).
    std::string script;
    if (options.file_size_blocks >= 0)
      script += "ulimit -f " + std::to_string(options.file_size_blocks) + "; ";
    if (options.open_files_limit >= 0)
      script += "ulimit -n " + std::to_string(options.open_files_limit) + "; ";
    for (int sig : options.ignored_signals)
      script += "trap '' " + std::to_string(sig) + "; ";
    // For program P with argument -V the shell is started as /bin/sh -c script P -V, so "$0" is P
    // and "$@" is -V. Ignored signals and limits survive the exec.
    script += "exec \"$0\" \"$@\"";
    argv_strings.insert(argv_strings.begin(), {"/bin/sh", "-c", script});
    executable = "/bin/sh";
  }
  // Without root there is nothing to drop, and the program runs as the current user.
  if (options.unprivileged && geteuid() == 0) {
    // setpriv drops to nobody and then becomes the program (same pid),
    // which must be where nobody may run it.
    argv_strings[executable == program ? 0 : 3] = copy_for_nobody(program);
    if (executable == program) executable = argv_strings[0];
    const std::string id = std::to_string(kNobodyId);
    argv_strings.insert(argv_strings.begin(),
                        {"setpriv", "--reuid=" + id, "--regid=" + id,
                         "--clear-groups", "--"});
    executable = "/usr/bin/setpriv";
  }
  std::vector<char*> argv;
  // These pointers refer into argv_strings, which must not change from here until the spawn.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child starts with default signal handling whatever the test did.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal would otherwise stay ignored across exec. options.ignored_signals still
  // works, since the shell sets its traps after this reset.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent gives up the child's ends; an open write end here would keep the readers from ever
  // reaching end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + strerror(rc));
  }

  Result result;
  // Armed before anything waits on the child.
  std::optional<ChildTimeLimit> limit;
  limit.emplace(pid, options.time_limit_seconds, program);
  // Both pipes are read while input is written, so a child blocked on a full output pipe cannot
  // stall the exchange.
  std::thread out_reader(drain, out_pipe[0], &result.out);
  std::thread err_reader(drain, err_pipe[0], &result.err);
  // Feed standard input; a child that stops reading early is fine.
  struct sigaction ignore = {}, previous;
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE and ends the loop instead of
  // killing the test process.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  size_t written = 0;
  while (written < options.stdin_data.size()) {
    ssize_t n = write(in_pipe[1], options.stdin_data.data() + written,
                      options.stdin_data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Gives the child end of file on standard input.
  close(in_pipe[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  // Called after all input is delivered and before reaping, so pid is still the child's, though it
  // may have ended already. The time limit keeps running meanwhile.
  if (options.while_running) options.while_running(pid);
  // Returns at end of file, which also waits for any descendant that still holds the pipe open.
  out_reader.join();
  err_reader.join();

  // Disarmed once the child has ended but before it is reaped, so that the
  // limit never hits a process that reuses its id.
  wait_until_ended(pid);
  limit.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// In a sanitized build the runtime must be loaded ahead of other libraries: runtime /r.so and
// library /l.so give "LD_PRELOAD=/r.so:/l.so". Without an absolute runtime path the result is
// empty.
std::string preload_setting(const std::string& library) {
  const std::string runtime = TONAQ_SANITIZER_RUNTIME;
  if (!TONAQ_SANITIZED_BUILD) return "LD_PRELOAD=" + library;
  if (runtime.empty() || runtime.front() != '/') return "";
  return "LD_PRELOAD=" + runtime + ":" + library;
}

bool makes_unnamed_files(const std::string& dir) {
#ifdef O_TMPFILE
  // Tries it for real, as support depends on the file system. The file has no name, so closing it
  // removes it.
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
#else
  (void)dir;
  return false;
#endif
}

// Groups go first and the user id last, because a process that has given up root may no longer
// change its groups. Setting real, effective and saved ids leaves no way back. True if not root to
// begin with.
bool become_unprivileged() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 &&
         setresgid(kNobodyId, kNobodyId, kNobodyId) == 0 &&
         setresuid(kNobodyId, kNobodyId, kNobodyId) == 0;
}

ChildResult run_unprivileged(const std::function<int(std::string* text)>& body,
                             int time_limit_seconds) {
  int text_pipe[2];
  if (pipe(text_pipe) != 0) throw std::runtime_error("pipe failed");
  // Flushes buffered output before the fork, so the child does not hold a second copy of it.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(text_pipe[0]);
    std::string text;
    // Status 125 means the privileges could not be dropped and body did not run.
    int status = become_unprivileged() ? body(&text) : 125;
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(text_pipe[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Skips the exit handlers and static destructors inherited from the test process. Only the low
    // 8 bits reach the parent, so 256 reads as 0.
    _exit(status);
  }
  // Must precede drain(), which would otherwise wait forever on the parent's own write end.
  close(text_pipe[1]);
  ChildResult result;
  int status = 0;
  {
    ChildTimeLimit limit(pid, time_limit_seconds, "an unprivileged child");
    // Read before waiting for the end, since a child with more text than the pipe holds blocks
    // until someone reads.
    drain(text_pipe[0], &result.text);
    wait_until_ended(pid);
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves exit_code at its initial value.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// With 0, 1 and 2 open, the listing shows four entries including the stream's own, giving 3. If
// the directory cannot be opened the result is -1.
int open_descriptor_count() {
  // Counted through a directory stream, whose own descriptor is left out.
  return static_cast<int>(list_dir("/proc/self/fd").size()) - 1;
}

}  // namespace testenv
