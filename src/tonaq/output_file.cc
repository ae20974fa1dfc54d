// SPDX-License-Identifier: MIT
#include "tonaq/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

// The base name kept in a temporary name, so that it stays well below the
// usual 255-byte limit of one path component.
const size_t kMaxTempBase = 200;

const mode_t kPrivateMode = 0600;

// The mode a new file gets (0666 less the umask). The umask can only be
// read by setting it, so two threads reading it at once must take turns:
// one would see the 0 the other set for the moment.
// A plain pthread mutex, initialised at compile time: std::mutex would
// make the program load the C++ runtime library for this alone.
pthread_mutex_t umask_lock = PTHREAD_MUTEX_INITIALIZER;

mode_t read_new_file_mode() {
  pthread_mutex_lock(&umask_lock);
  mode_t mask = umask(0);
  umask(mask);
  pthread_mutex_unlock(&umask_lock);
  return 0666 & ~mask;
}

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
  static std::atomic<uint64_t> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t z = (static_cast<uint64_t>(getpid()) << 32 ^
                static_cast<uint64_t>(now.tv_sec) ^
                static_cast<uint64_t>(now.tv_nsec) << 16) +
               counter.fetch_add(1) * 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Flushes and closes the stream; 0 or the errno of the first failure.
int close_stream(FILE* file) {
  int error = flush_stream(file);
  if (fclose(file) != 0 && error == 0) error = errno;
  return error;
}

// A file system that keeps no modes (FAT) or no owners answers so.
bool not_kept_here(int error) { return error == ENOSYS || error == EOPNOTSUPP; }

// The owner and group of `old` where the process may set them, else the
// group alone, else neither: 0, or the errno of a failure other than not
// being allowed to give files away (EPERM) or a file system without owners.
int copy_owner(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) == 0 || not_kept_here(errno)) return 0;
  if (errno != EPERM) return errno;
  if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) return 0;
  return errno == EPERM || not_kept_here(errno) ? 0 : errno;
}

int fail_with(int result, int error) {
  errno = error;
  return result;
}

#ifdef O_TMPFILE
// True for the answers of a file system or kernel without unnamed files.
bool unnamed_refused(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}
#endif

}  // namespace

int flush_stream(FILE* file) {
  if (fflush(file) != 0) return errno;
  return ferror(file) ? EIO : 0;
}

bool output_exists(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

// Opens the directory of `final_name` into dir_fd_. O_RDONLY, not O_PATH:
// the append-only test needs an ioctl on it. A directory the caller may
// write and enter but not read still works through an O_PATH descriptor,
// on which that test cannot be made.
bool OutputFile::open_dir(const char* final_name) {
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
  dir_fd_ = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
  if (dir_fd_ < 0 && errno == EACCES)
    dir_fd_ = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return dir_fd_ >= 0;
}

// True when the output directory takes new names but lets none be removed
// or replaced (chattr +a), as far as the file system tells.
bool OutputFile::dir_is_append_only() const {
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  if (ioctl(dir_fd_, FS_IOC_GETFLAGS, &flags) == 0)
    return (flags & FS_APPEND_FL) != 0;
#endif
#ifdef STATX_ATTR_APPEND
  struct statx stx;
  if (statx(dir_fd_, "", AT_EMPTY_PATH, 0, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
    return (stx.stx_attributes & STATX_ATTR_APPEND) != 0;
#endif
  return false;
}

bool OutputFile::name_exists(const char* name) const {
  struct stat st;
  return fstatat(dir_fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes ".<base>.tonaq-XXXXXX" into temp_name_, with six fresh random
// characters.
void OutputFile::make_temp_name() {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t base_length = strlen(base_);
  if (base_length > kMaxTempBase) base_length = kMaxTempBase;

  char* end = temp_name_;
  *end++ = '.';
  memcpy(end, base_, base_length);
  end += base_length;
  memcpy(end, ".tonaq-", 7);
  end += 7;
  uint64_t bits = next_random();
  for (int i = 0; i < 6; ++i, bits >>= 6) *end++ = kChars[bits % 62];
  *end = '\0';
}

// Gives a temporary name to what `make` creates under temp_name_ (the
// named file's descriptor, or the unnamed file's link: 0; or -1 with
// errno), trying fresh names while one is taken, and gives it to the
// cleanup with the file's descriptor.
template <typename Make>
int OutputFile::make_named_temp(Make make) {
  cleanup_.hold();
  int result = -1;
  errno = EEXIST;
  for (int attempt = 0; attempt < 100 && errno == EEXIST; ++attempt) {
    make_temp_name();
    result = make();
    if (result >= 0) break;
  }
  temp_named_ = result >= 0;
  int saved = errno;
  cleanup_.give_back(dir_fd_, temp_named_ ? temp_name_ : nullptr,
                     unnamed_fd_ >= 0 ? unnamed_fd_ : result);
  errno = saved;
  return result;
}

// Removes the temporary name, with the cleanup's slot held; tried twice (a
// busy file system may let go the second time), and noted as left over if
// it stays.
void OutputFile::remove_temp_held() {
  if (!temp_named_) return;
  temp_named_ = false;
  for (int attempt = 0; attempt < 2; ++attempt)
    if (unlinkat(dir_fd_, temp_name_, 0) == 0 || errno == ENOENT) return;
  leftover_error_ = errno;
}

FILE* OutputFile::begin_named() {
  int fd = make_named_temp([this] {
    return openat(dir_fd_, temp_name_, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                  kPrivateMode);
  });
  if (fd < 0) return nullptr;
  stream_ = fdopen(fd, "wb");
  if (!stream_) {
    int saved = errno;
    cleanup_.hold();
    close(fd);
    remove_temp_held();
    give_back_unnamed();
    errno = saved;
  }
  return stream_;
}

// The stream writes through a second descriptor so that closing it reports
// every write error while the first stays open for the link.
FILE* OutputFile::begin_unnamed(int fd) {
  int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  stream_ = stream_fd >= 0 ? fdopen(stream_fd, "wb") : nullptr;
  if (!stream_) {
    int saved = errno;
    if (stream_fd >= 0) close(stream_fd);
    close(fd);
    errno = saved;
    return nullptr;
  }
  unnamed_fd_ = fd;
  return stream_;
}

// Opens the unnamed file, or the named one where the file system refuses
// unnamed files; null with errno set.
FILE* OutputFile::begin_in_dir() {
#ifdef O_TMPFILE
  if (!force_named_temp_) {
    int fd =
        openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivateMode);
    if (fd >= 0) {
      // An unnamed file takes a new name by one link, which an append-only
      // directory allows; replacing needs a rename it refuses.
      if (replace_ && dir_is_append_only()) {
        close(fd);
        errno = EPERM;
        return nullptr;
      }
      // Replacing gives it a temporary name for a moment.
      if (replace_ && !cleanup_.claim()) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
      }
      return begin_unnamed(fd);
    }
    if (!unnamed_refused(errno)) return nullptr;
  }
#endif
  // The temporary name could be neither renamed nor removed.
  if (dir_is_append_only()) {
    errno = EPERM;
    return nullptr;
  }
  if (!cleanup_.claim()) return nullptr;
  return begin_named();
}

FILE* OutputFile::begin(const char* final_name, bool replace) {
  abandon();
  leftover_error_ = 0;
  replace_ = replace;
  new_file_mode_ = read_new_file_mode();
  const char* base = final_name + directory_length(final_name);
  if (strlen(base) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  strcpy(base_, base);
  if (!open_dir(final_name)) return nullptr;
  if (!begin_in_dir()) {
    int saved = errno;
    close_descriptors();
    errno = saved;
  }
  return stream_;
}

// Renames the temporary file to the output's name without ever replacing
// an existing one: 0, or -1 with errno (EEXIST if the name exists). With
// `*linked` the file took the name by a hard link and still has the
// temporary one too.
int OutputFile::rename_no_replace(bool* linked) {
  *linked = false;
#ifdef RENAME_NOREPLACE
  if (renameat2(dir_fd_, temp_name_, dir_fd_, base_, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
  // Without kernel support: a hard link fails on an existing name.
  if (linkat(dir_fd_, temp_name_, dir_fd_, base_, 0) == 0) {
    *linked = true;
    return 0;
  }
  if (errno == EEXIST) return -1;
  // Hard links refused (EPERM, EROFS, ENOSYS, EOPNOTSUPP, EMLINK...): test,
  // then rename; a real fault shows again in the rename. Only here is
  // there a window in which a name created meanwhile could be replaced.
  if (name_exists(base_)) {
    errno = EEXIST;
    return -1;
  }
  return renameat(dir_fd_, temp_name_, dir_fd_, base_);
}

// Moves the complete file from its temporary name to its own, over an
// existing file only when replacing; on failure the temporary file is
// removed. Returns OUTPUT_COMMITTED, or OUTPUT_RENAME_FAILED with errno.
// With the cleanup's slot held, which then holds no name.
int OutputFile::take_name_held() {
  bool linked = false;
  int moved = replace_ ? renameat(dir_fd_, temp_name_, dir_fd_, base_)
                       : rename_no_replace(&linked);
  int error = errno;
  if (moved == 0 && !linked) temp_named_ = false;  // the name moved
  remove_temp_held();
  if (moved != 0) return fail_with(OUTPUT_RENAME_FAILED, error);
  return OUTPUT_COMMITTED;
}

// Gives the slot back to the cleanup with no name, keeping errno.
void OutputFile::give_back_unnamed() {
  int saved = errno;
  cleanup_.give_back(dir_fd_, nullptr, -1);
  errno = saved;
}

// True when `old`, in the output directory, was put there by someone the
// caller must not trust with its output: in a sticky directory (/tmp), a
// file of neither the caller nor the directory's owner.
bool OutputFile::planted_by_another_user(uid_t owner) const {
  struct stat dir;
  if (fstat(dir_fd_, &dir) != 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && owner != geteuid() &&
         owner != dir.st_uid;
}

// Gives the complete file `fd` its final mode, in one step from the
// private 0600: the new-file mode, or when replacing a regular file at the
// output's name its owner, group and permission bits (the owner first,
// since changing it may clear mode bits; the group's bits only when the
// group was kept too), then puts it on disk, so that a crash leaves the old
// file or the new one, never an empty one. A file another user planted is
// replaced by a private one. Returns OUTPUT_COMMITTED, or
// OUTPUT_OWNER_FAILED, OUTPUT_MODE_FAILED or OUTPUT_WRITE_FAILED with errno.
int OutputFile::prepare_final(int fd, bool replacing) {
  struct stat old;
  replacing =
      replacing && fstatat(dir_fd_, base_, &old, AT_SYMLINK_NOFOLLOW) == 0;
  mode_t mode = new_file_mode_;
  if (replacing && S_ISREG(old.st_mode)) {
    if (planted_by_another_user(old.st_uid)) {
      mode = kPrivateMode;
    } else {
      int error = copy_owner(fd, old);
      if (error != 0) return fail_with(OUTPUT_OWNER_FAILED, error);
      mode = old.st_mode & 0777;
      struct stat now;
      if (fstat(fd, &now) != 0 || now.st_gid != old.st_gid) mode &= ~070;
    }
  }
  if (fchmod(fd, mode) != 0 && !not_kept_here(errno)) return OUTPUT_MODE_FAILED;
  if (replacing && fsync(fd) != 0) return OUTPUT_WRITE_FAILED;
  return OUTPUT_COMMITTED;
}

int OutputFile::commit_named() {
  int result = OUTPUT_COMMITTED;
  int error = flush_stream(stream_);
  if (error != 0) {
    result = OUTPUT_WRITE_FAILED;
  } else if ((result = prepare_final(fileno(stream_), replace_)) != 0) {
    error = errno;
  }
  // Held from the close to the end, so that the cleanup never closes a
  // descriptor that is no longer the file's.
  cleanup_.hold();
  FILE* file = stream_;
  stream_ = nullptr;
  if (fclose(file) != 0 && error == 0) {
    error = errno;
    result = OUTPUT_WRITE_FAILED;
  }
  if (error != 0) {
    remove_temp_held();
    result = fail_with(result, error);
  } else {
    result = take_name_held();
  }
  give_back_unnamed();
  return result;
}

#ifdef O_TMPFILE
// Links the unnamed file to `name` in the output directory; EEXIST when
// the name is taken.
int OutputFile::link_unnamed(const char* name) const {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", unnamed_fd_);
  if (linkat(AT_FDCWD, proc_path, dir_fd_, name, AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno != ENOENT) return -1;
  // No /proc (a chroot, say): the kernel may link the descriptor itself.
  return linkat(unnamed_fd_, "", dir_fd_, name, AT_EMPTY_PATH);
}

// Replaces the output by the unnamed file, which has its final mode: a
// link under a temporary name, then a rename over the old file, so the name
// never stands empty.
int OutputFile::replace_with_unnamed() {
  if (make_named_temp([this] { return link_unnamed(temp_name_); }) != 0)
    return OUTPUT_RENAME_FAILED;
  cleanup_.hold();
  int result = take_name_held();
  give_back_unnamed();
  return result;
}

int OutputFile::commit_unnamed() {
  FILE* file = stream_;
  stream_ = nullptr;
  int error = close_stream(file);
  if (error != 0) return fail_with(OUTPUT_WRITE_FAILED, error);
  // A new name takes the file directly; only one that exists needs the
  // replacing steps, and without `replace` the link itself refuses it.
  bool replacing = replace_ && name_exists(base_);
  int result = prepare_final(unnamed_fd_, replacing);
  if (result != OUTPUT_COMMITTED) return result;
  if (replacing) return replace_with_unnamed();
  if (link_unnamed(base_) == 0) return OUTPUT_COMMITTED;
  if (errno != EEXIST || !replace_) return OUTPUT_RENAME_FAILED;
  // The name appeared meanwhile: the file is still unnamed, so taking the
  // replaced file's mode now exposes nothing.
  result = prepare_final(unnamed_fd_, true);
  if (result != OUTPUT_COMMITTED) return result;
  return replace_with_unnamed();
}
#endif

void OutputFile::close_descriptors() {
  cleanup_.release();
  if (unnamed_fd_ >= 0) close(unnamed_fd_);
  unnamed_fd_ = -1;
  if (dir_fd_ >= 0) close(dir_fd_);
  dir_fd_ = -1;
}

int OutputFile::commit() {
  if (!stream_) return fail_with(OUTPUT_WRITE_FAILED, EBADF);
  int result;
#ifdef O_TMPFILE
  if (unnamed_fd_ >= 0) {
    result = commit_unnamed();
  } else
#endif
  {
    result = commit_named();
  }
  int saved = errno;
  close_descriptors();
  errno = saved;
  return result;
}

void OutputFile::abandon() {
  if (stream_) {
    // Closed before its name goes, as the cleanup does it; held meanwhile,
    // as in commit_named.
    bool named = temp_named_;
    if (named) cleanup_.hold();
    fclose(stream_);
    stream_ = nullptr;
    if (named) {
      remove_temp_held();
      give_back_unnamed();
    }
  }
  close_descriptors();
}

}  // namespace tq
