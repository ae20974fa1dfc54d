// SPDX-License-Identifier: MIT
#include "tonaq/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tonaq/output_name.h"

namespace tq {

namespace {

// The hidden temporary name of the output, if one exists: the whole file in
// the named fallback, or the moment before an unnamed file replaces another.
// A signal handler reads it, so it lives in static storage and is published
// through a flag that is set only once the path is complete.
const size_t kTempPathSize = PATH_MAX + 64;
char temp_path[kTempPathSize];
volatile sig_atomic_t temp_registered = 0;

// The unnamed file's own descriptor, kept open after its stream is closed so
// that it can still be linked; -1 in the named fallback.
int unnamed_fd = -1;

bool force_named_temp = false;

// The mode a new file gets (0666 less the umask). The named temporary file
// is created private and only takes this mode, or the replaced file's, when
// it is complete, so nobody can open it while it is written.
mode_t new_file_mode = 0644;

void read_new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  new_file_mode = 0666 & ~mask;
}

// The base name kept in a temporary name, so that it stays well below the
// usual 255-byte limit of one path component.
const size_t kMaxTempBase = 200;

void remove_registered_temp() {
  if (temp_registered) {
    unlink(temp_path);
    temp_registered = 0;
  }
}

void close_unnamed() {
  if (unnamed_fd >= 0) close(unnamed_fd);
  unnamed_fd = -1;
}

// Removes the temporary file, then lets the signal end the process as it
// would have without us (same status for the parent).
void on_fatal_signal(int sig) {
  if (temp_registered) unlink(temp_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The signals that commonly end a process and can be caught.
const int kFatalSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE,
                             SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

void install_cleanup_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  atexit(remove_registered_temp);
  for (int sig : kFatalSignals) {
    struct sigaction previous;
    if (sigaction(sig, nullptr, &previous) != 0) continue;
    // A signal the caller chose to ignore (nohup, say) stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

// Holds off the fatal signals between creating a temporary name and
// registering it, where a signal would leave the name behind.
class FatalSignalsBlocked {
 public:
  FatalSignalsBlocked() {
    sigset_t fatal;
    sigemptyset(&fatal);
    for (int sig : kFatalSignals) sigaddset(&fatal, sig);
    sigprocmask(SIG_BLOCK, &fatal, &previous_);
  }
  ~FatalSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// A little randomness for temporary names; uniqueness comes from O_EXCL.
// Seeded on first use by hand: a local static with a run-time initialiser
// needs the C++ runtime's guard functions, and loading that library for
// them alone was a third of the program's start-up.
uint64_t next_random() {
  static uint64_t state = 0;
  if (state == 0)
    state = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(time(nullptr));
  state += 0x9e3779b97f4a7c15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The length of the directory part of `path`, its last separator included.
size_t directory_length(const char* path) {
  size_t length = strlen(path);
  while (length > 0 && !is_separator(path[length - 1])) --length;
  return length;
}

// Writes "<dir>.<base>.tonaq-XXXXXX" for `final_name` into temp_path,
// with six fresh random characters. False when it does not fit.
bool make_temp_name(const char* final_name) {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t dir_length = directory_length(final_name);
  size_t base_length = strlen(final_name) - dir_length;
  if (base_length > kMaxTempBase) base_length = kMaxTempBase;
  if (dir_length + base_length + 16 > kTempPathSize) return false;

  char* end = temp_path;
  memcpy(end, final_name, dir_length);
  end += dir_length;
  *end++ = '.';
  memcpy(end, final_name + dir_length, base_length);
  end += base_length;
  memcpy(end, ".tonaq-", 7);
  end += 7;
  uint64_t bits = next_random();
  for (int i = 0; i < 6; ++i, bits >>= 6) *end++ = kChars[bits % 62];
  *end = '\0';
  return true;
}

// Gives a temporary name to what `make` creates under temp_path (0 or -1
// with errno), trying fresh names while one is taken.
template <typename Make>
int make_registered_temp(const char* final_name, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!make_temp_name(final_name)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    FatalSignalsBlocked blocked;
    int result = make();
    if (result >= 0) {
      temp_registered = 1;
      return result;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

FILE* begin_named(const char* final_name) {
  int fd = make_registered_temp(final_name, [] {
    return open(temp_path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  });
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    int saved = errno;
    close(fd);
    remove_registered_temp();
    errno = saved;
  }
  return file;
}

#ifdef O_TMPFILE
// An unnamed file in the directory of `final_name`, or -1 with errno.
int open_unnamed(const char* final_name) {
  size_t dir_length = directory_length(final_name);
  if (dir_length == 0) return open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (dir_length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char dir[PATH_MAX];
  memcpy(dir, final_name, dir_length);
  dir[dir_length] = '\0';
  return open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

// True for the answers of a file system or kernel without unnamed files.
bool unnamed_refused(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// The stream writes through a second descriptor so that closing it reports
// every write error while the first stays open for the link.
FILE* begin_unnamed(int fd) {
  int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE* file = stream_fd >= 0 ? fdopen(stream_fd, "wb") : nullptr;
  if (!file) {
    int saved = errno;
    if (stream_fd >= 0) close(stream_fd);
    close(fd);
    errno = saved;
    return nullptr;
  }
  unnamed_fd = fd;
  return file;
}

// Links the unnamed file to `name`; EEXIST when the name is taken.
int link_unnamed(const char* name) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", unnamed_fd);
  if (linkat(AT_FDCWD, proc_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno != ENOENT) return -1;
  // No /proc (a chroot, say): the kernel may link the descriptor itself.
  return linkat(unnamed_fd, "", AT_FDCWD, name, AT_EMPTY_PATH);
}
#endif

// Renames without ever replacing an existing `to`: EEXIST if it exists.
int rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
  // Without kernel support: a hard link fails on an existing name.
  if (link(from, to) == 0) {
    unlink(from);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  // A file system without hard links: test, then rename. Only here is
  // there a window in which a name created meanwhile could be replaced.
  if (output_exists(to)) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

// Flushes the stream; 0 or the errno of the failure, EIO for a write that
// failed earlier without one.
int flush_stream(FILE* file) {
  if (fflush(file) != 0) return errno;
  return ferror(file) ? EIO : 0;
}

// Flushes and closes the stream; 0 or the errno of the first failure.
int close_stream(FILE* file) {
  int error = flush_stream(file);
  if (fclose(file) != 0 && error == 0) error = errno;
  return error;
}

// The owner and group of `old` where the process may set them, else the
// group alone; a file that may keep neither has the process's own, as any
// new file. False when neither was kept.
bool copy_owner(int fd, const struct stat& old) {
  return fchown(fd, old.st_uid, old.st_gid) == 0 ||
         fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
}

// The old permission bits; the group's only when the group was kept too,
// so that no other group gains access.
bool copy_permissions(int fd, const struct stat& old) {
  mode_t mode = old.st_mode & 0777;
  struct stat now;
  if (fstat(fd, &now) != 0 || now.st_gid != old.st_gid) mode &= ~070;
  return fchmod(fd, mode) == 0;
}

// Makes the new file `fd` ready to replace what `final_name` holds: a
// regular file's owner, group and permission bits (the owner first, since
// changing it may clear mode bits), then the data on disk, so that a crash
// leaves the old file or the new one, never an empty one. Nothing to do for
// a name that does not exist. Returns 0 or the errno of a failed fsync.
int prepare_replacement(int fd, const char* final_name) {
  struct stat old;
  if (lstat(final_name, &old) != 0) return 0;
  if (S_ISREG(old.st_mode)) {
    copy_owner(fd, old);
    copy_permissions(fd, old);
  }
  return fsync(fd) == 0 ? 0 : errno;
}

int fail_with(int result, int error) {
  errno = error;
  return result;
}

int commit_named(FILE* file, const char* final_name, bool replace) {
  int error = flush_stream(file);
  if (error == 0 && fchmod(fileno(file), new_file_mode) != 0) error = errno;
  if (error == 0 && replace) error = prepare_replacement(fileno(file), final_name);
  if (fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) {
    remove_registered_temp();
    return fail_with(OUTPUT_WRITE_FAILED, error);
  }
  int moved = replace ? rename(temp_path, final_name)
                      : rename_no_replace(temp_path, final_name);
  if (moved != 0) {
    error = errno;
    remove_registered_temp();
    return fail_with(OUTPUT_RENAME_FAILED, error);
  }
  // The temporary name is gone now; forget it without touching the disk.
  temp_registered = 0;
  return OUTPUT_COMMITTED;
}

#ifdef O_TMPFILE
// Replaces `final_name` by the unnamed file: a link under a temporary name,
// then a rename over the old file, so the name never stands empty.
int replace_with_unnamed(const char* final_name) {
  int error = prepare_replacement(unnamed_fd, final_name);
  if (error != 0) return fail_with(OUTPUT_WRITE_FAILED, error);
  if (make_registered_temp(final_name, [] { return link_unnamed(temp_path); }) != 0)
    return OUTPUT_RENAME_FAILED;
  if (rename(temp_path, final_name) != 0) {
    error = errno;
    remove_registered_temp();
    return fail_with(OUTPUT_RENAME_FAILED, error);
  }
  temp_registered = 0;
  return OUTPUT_COMMITTED;
}

int commit_unnamed(FILE* file, const char* final_name, bool replace) {
  int error = close_stream(file);
  if (error != 0) return fail_with(OUTPUT_WRITE_FAILED, error);
  // A new name takes the file directly; only one that exists needs the
  // replacing steps, and without `replace` the link itself refuses it.
  if (link_unnamed(final_name) == 0) return OUTPUT_COMMITTED;
  if (errno != EEXIST || !replace) return OUTPUT_RENAME_FAILED;
  return replace_with_unnamed(final_name);
}
#endif

}  // namespace

bool output_exists(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

void output_force_named_temp(bool on) { force_named_temp = on; }

FILE* output_begin(const char* final_name) {
  install_cleanup_handlers();
  read_new_file_mode();
  remove_registered_temp();
  close_unnamed();
#ifdef O_TMPFILE
  if (!force_named_temp) {
    int fd = open_unnamed(final_name);
    if (fd >= 0) return begin_unnamed(fd);
    if (!unnamed_refused(errno)) return nullptr;
  }
#endif
  return begin_named(final_name);
}

int output_commit(FILE* file, const char* final_name, bool replace) {
#ifdef O_TMPFILE
  if (unnamed_fd >= 0) {
    int result = commit_unnamed(file, final_name, replace);
    int saved = errno;
    close_unnamed();
    errno = saved;
    return result;
  }
#endif
  return commit_named(file, final_name, replace);
}

void output_abandon(FILE* file) {
  if (file) fclose(file);
  close_unnamed();
  remove_registered_temp();
}

}  // namespace tq
