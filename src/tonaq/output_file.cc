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

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#endif

namespace tq {

namespace {

// The output's directory, opened when the file begins and closed when it
// is committed or abandoned; every name below is relative to it.
int dir_fd = -1;

// The hidden temporary name of the output, if one exists: the whole file in
// the named fallback, or the moment before an unnamed file replaces another.
// A signal handler reads it, so it lives in static storage and is published
// through a flag that is set only once the name is complete.
const size_t kTempNameSize = NAME_MAX + 1;
char temp_name[kTempNameSize];
volatile sig_atomic_t temp_registered = 0;

// The unnamed file's own descriptor, kept open after its stream is closed so
// that it can still be linked; -1 in the named fallback.
int unnamed_fd = -1;

bool force_named_temp = false;

// The mode a new file gets (0666 less the umask). Every new file is created
// private and only takes this mode, or the replaced file's, when it is
// complete, so nobody can open it while it is written.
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
    unlinkat(dir_fd, temp_name, 0);
    temp_registered = 0;
  }
}

void close_unnamed() {
  if (unnamed_fd >= 0) close(unnamed_fd);
  unnamed_fd = -1;
}

void close_dir() {
  if (dir_fd >= 0) close(dir_fd);
  dir_fd = -1;
}

// Removes the temporary file, then lets the signal end the process as it
// would have without us (same status for the parent).
void on_fatal_signal(int sig) {
  if (temp_registered) unlinkat(dir_fd, temp_name, 0);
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

// Randomness for temporary names, from the kernel so that nobody can
// predict them; uniqueness still comes from O_EXCL. Only a kernel without
// getrandom falls back to a mix of the process id, the time and a counter.
uint64_t next_random() {
#ifdef __linux__
  uint64_t bits;
  for (;;) {
    ssize_t n = getrandom(&bits, sizeof bits, 0);
    if (n == static_cast<ssize_t>(sizeof bits)) return bits;
    if (n < 0 && errno != EINTR) break;
  }
#endif
  static uint64_t state = 0;
  if (state == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    state = static_cast<uint64_t>(getpid()) << 32 ^
            static_cast<uint64_t>(now.tv_sec) ^
            static_cast<uint64_t>(now.tv_nsec) << 16;
  }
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

// The name of `final_name` within its directory.
const char* base_name(const char* final_name) {
  return final_name + directory_length(final_name);
}

// Writes ".<base>.tonaq-XXXXXX" for `final_name` into temp_name, with six
// fresh random characters.
void make_temp_name(const char* final_name) {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char* base = base_name(final_name);
  size_t base_length = strlen(base);
  if (base_length > kMaxTempBase) base_length = kMaxTempBase;

  char* end = temp_name;
  *end++ = '.';
  memcpy(end, base, base_length);
  end += base_length;
  memcpy(end, ".tonaq-", 7);
  end += 7;
  uint64_t bits = next_random();
  for (int i = 0; i < 6; ++i, bits >>= 6) *end++ = kChars[bits % 62];
  *end = '\0';
}

// Gives a temporary name to what `make` creates under temp_name (0 or -1
// with errno), trying fresh names while one is taken.
template <typename Make>
int make_registered_temp(const char* final_name, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    make_temp_name(final_name);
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

// Opens the directory of `final_name` into dir_fd. O_RDONLY, not O_PATH:
// the append-only test needs an ioctl on it. A directory the caller may
// write and enter but not read still works through an O_PATH descriptor,
// on which that test cannot be made.
bool open_output_dir(const char* final_name) {
  size_t dir_length = directory_length(final_name);
  char dir[PATH_MAX];
  if (dir_length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (dir_length == 0) {
    dir[0] = '.';
    dir[1] = '\0';
  } else {
    memcpy(dir, final_name, dir_length);
    dir[dir_length] = '\0';
  }
  dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
  if (dir_fd < 0 && errno == EACCES)
    dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return dir_fd >= 0;
}

// True when the output directory takes new names but lets none be removed
// or replaced (chattr +a), as far as the file system tells.
bool dir_is_append_only() {
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  if (ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) == 0)
    return (flags & FS_APPEND_FL) != 0;
#endif
#ifdef STATX_ATTR_APPEND
  struct statx stx;
  if (statx(dir_fd, "", AT_EMPTY_PATH, 0, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
    return (stx.stx_attributes & STATX_ATTR_APPEND) != 0;
#endif
  return false;
}

FILE* begin_named(const char* final_name) {
  int fd = make_registered_temp(final_name, [] {
    return openat(dir_fd, temp_name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                  0600);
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

// Links the unnamed file to `name` in the output directory; EEXIST when
// the name is taken.
int link_unnamed(const char* name) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", unnamed_fd);
  if (linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno != ENOENT) return -1;
  // No /proc (a chroot, say): the kernel may link the descriptor itself.
  return linkat(unnamed_fd, "", dir_fd, name, AT_EMPTY_PATH);
}
#endif

bool name_exists(const char* name) {
  struct stat st;
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Renames without ever replacing an existing `to`: EEXIST if it exists.
int rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
  // Without kernel support: a hard link fails on an existing name.
  if (linkat(dir_fd, from, dir_fd, to, 0) == 0) {
    unlinkat(dir_fd, from, 0);
    return 0;
  }
  if (errno == EEXIST) return -1;
  // Hard links refused (EPERM, EROFS, ENOSYS, EOPNOTSUPP, EMLINK...): test,
  // then rename; a real fault shows again in the rename. Only here is
  // there a window in which a name created meanwhile could be replaced.
  if (name_exists(to)) {
    errno = EEXIST;
    return -1;
  }
  return renameat(dir_fd, from, dir_fd, to);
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
// new file.
void copy_owner(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0)
    (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

// True when `old`, in the output directory, was put there by someone the
// caller must not trust with its output: in a sticky directory (/tmp), a
// file of neither the caller nor the directory's owner.
bool planted_by_another_user(const struct stat& old) {
  struct stat dir;
  if (fstat(dir_fd, &dir) != 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && old.st_uid != geteuid() &&
         old.st_uid != dir.st_uid;
}

// A file system that keeps no modes at all (FAT) answers so.
bool modes_unsupported(int error) {
  return error == ENOSYS || error == EOPNOTSUPP;
}

// Gives the complete file `fd` its final mode, in one step from the
// private 0600: the new-file mode, or when replacing a regular file at
// `name` (in the output directory) its owner, group and permission bits (the owner first,
// since changing it may clear mode bits; the group's bits only when the
// group was kept too), then puts it on disk, so that a crash leaves the old
// file or the new one, never an empty one. Returns OUTPUT_COMMITTED, or
// OUTPUT_MODE_FAILED or OUTPUT_WRITE_FAILED with errno set.
int prepare_final(int fd, const char* name, bool replace) {
  struct stat old;
  bool replacing =
      replace && fstatat(dir_fd, name, &old, AT_SYMLINK_NOFOLLOW) == 0;
  mode_t mode = new_file_mode;
  if (replacing && S_ISREG(old.st_mode) && !planted_by_another_user(old)) {
    copy_owner(fd, old);
    mode = old.st_mode & 0777;
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_gid != old.st_gid) mode &= ~070;
  }
  if (fchmod(fd, mode) != 0 && !modes_unsupported(errno))
    return OUTPUT_MODE_FAILED;
  if (replacing && fsync(fd) != 0) return OUTPUT_WRITE_FAILED;
  return OUTPUT_COMMITTED;
}

int fail_with(int result, int error) {
  errno = error;
  return result;
}

// Moves the complete file from its temporary name to `base`, over an
// existing file only with `replace`; on failure the temporary file is
// removed. Returns OUTPUT_COMMITTED, or OUTPUT_RENAME_FAILED with errno.
int take_name(const char* base, bool replace) {
  int moved = replace ? renameat(dir_fd, temp_name, dir_fd, base)
                      : rename_no_replace(temp_name, base);
  if (moved != 0) {
    int error = errno;
    remove_registered_temp();
    return fail_with(OUTPUT_RENAME_FAILED, error);
  }
  // The temporary name is gone now; forget it without touching the disk.
  temp_registered = 0;
  return OUTPUT_COMMITTED;
}

int commit_named(FILE* file, const char* final_name, bool replace) {
  const char* base = base_name(final_name);
  int result = OUTPUT_COMMITTED;
  int error = flush_stream(file);
  if (error != 0) {
    result = OUTPUT_WRITE_FAILED;
  } else if ((result = prepare_final(fileno(file), base, replace)) != 0) {
    error = errno;
  }
  if (fclose(file) != 0 && error == 0) {
    error = errno;
    result = OUTPUT_WRITE_FAILED;
  }
  if (error != 0) {
    remove_registered_temp();
    return fail_with(result, error);
  }
  return take_name(base, replace);
}

#ifdef O_TMPFILE
// Replaces `base` by the unnamed file, which has its final mode: a link
// under a temporary name, then a rename over the old file, so the name
// never stands empty.
int replace_with_unnamed(const char* final_name, const char* base) {
  if (make_registered_temp(final_name, [] { return link_unnamed(temp_name); }) != 0)
    return OUTPUT_RENAME_FAILED;
  return take_name(base, true);
}

int commit_unnamed(FILE* file, const char* final_name, bool replace) {
  const char* base = base_name(final_name);
  int error = close_stream(file);
  if (error != 0) return fail_with(OUTPUT_WRITE_FAILED, error);
  // A new name takes the file directly; only one that exists needs the
  // replacing steps, and without `replace` the link itself refuses it.
  bool replacing = replace && name_exists(base);
  int result = prepare_final(unnamed_fd, base, replacing);
  if (result != OUTPUT_COMMITTED) return result;
  if (replacing) return replace_with_unnamed(final_name, base);
  if (link_unnamed(base) == 0) return OUTPUT_COMMITTED;
  if (errno != EEXIST || !replace) return OUTPUT_RENAME_FAILED;
  // The name appeared meanwhile: the file is still unnamed, so taking the
  // replaced file's mode now exposes nothing.
  result = prepare_final(unnamed_fd, base, true);
  if (result != OUTPUT_COMMITTED) return result;
  return replace_with_unnamed(final_name, base);
}
#endif

// Opens the unnamed file, or the named one where the file system refuses
// unnamed files; null with errno set.
FILE* begin_in_dir(const char* final_name, bool replace) {
#ifdef O_TMPFILE
  if (!force_named_temp) {
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // An unnamed file takes a new name by one link, which an append-only
      // directory allows; replacing needs a rename it refuses.
      if (replace && dir_is_append_only()) {
        close(fd);
        errno = EPERM;
        return nullptr;
      }
      return begin_unnamed(fd);
    }
    if (!unnamed_refused(errno)) return nullptr;
  }
#endif
  (void)replace;
  // The temporary name could be neither renamed nor removed.
  if (dir_is_append_only()) {
    errno = EPERM;
    return nullptr;
  }
  return begin_named(final_name);
}

}  // namespace

bool output_exists(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

void output_force_named_temp(bool on) { force_named_temp = on; }

FILE* output_begin(const char* final_name, bool replace) {
  install_cleanup_handlers();
  read_new_file_mode();
  remove_registered_temp();
  close_unnamed();
  close_dir();
  if (strlen(base_name(final_name)) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (!open_output_dir(final_name)) return nullptr;
  FILE* file = begin_in_dir(final_name, replace);
  if (!file) {
    int saved = errno;
    close_dir();
    errno = saved;
  }
  return file;
}

int output_commit(FILE* file, const char* final_name, bool replace) {
  int result;
#ifdef O_TMPFILE
  if (unnamed_fd >= 0) {
    result = commit_unnamed(file, final_name, replace);
  } else
#endif
  {
    result = commit_named(file, final_name, replace);
  }
  int saved = errno;
  close_unnamed();
  close_dir();
  errno = saved;
  return result;
}

void output_abandon(FILE* file) {
  if (file) fclose(file);
  close_unnamed();
  remove_registered_temp();
  close_dir();
}

}  // namespace tq
