#include "tonaq/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "tonaq/output_name.h"

namespace tq {

namespace {

// The temporary file of the output being written, if any. A signal handler
// reads it, so it lives in static storage and is published through a flag
// that is set only once the path is complete.
const size_t kTempPathSize = OUTPUT_NAME_SIZE + 64;
char temp_path[kTempPathSize];
volatile sig_atomic_t temp_registered = 0;

// The base name kept in a temporary name, so that it stays well below the
// usual 255-byte limit of one path component.
const size_t kMaxTempBase = 200;

void remove_registered_temp() {
  if (temp_registered) {
    unlink(temp_path);
    temp_registered = 0;
  }
}

// Removes the temporary file, then lets the signal end the process as it
// would have without us (same status for the parent).
void on_fatal_signal(int sig) {
  if (temp_registered) unlink(temp_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The signals whose default action ends the process while it writes:
// interrupts, and SIGXFSZ when a write passes the file-size limit.
const int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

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

// A little randomness for temporary names; uniqueness comes from O_EXCL.
uint64_t next_random() {
  static uint64_t state = static_cast<uint64_t>(getpid()) << 32 ^
                          static_cast<uint64_t>(time(nullptr));
  state += 0x9e3779b97f4a7c15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Writes "<dir>.<base>.tonaq-XXXXXX" for `final_name` into temp_path,
// with six fresh random characters. False when it does not fit.
bool make_temp_name(const char* final_name) {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t length = strlen(final_name);
  size_t dir_length = length;
  while (dir_length > 0 && !is_separator(final_name[dir_length - 1]))
    --dir_length;
  size_t base_length = length - dir_length;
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

}  // namespace

bool output_exists(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

FILE* output_begin(const char* final_name) {
  install_cleanup_handlers();
  remove_registered_temp();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!make_temp_name(final_name)) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    // A signal between the creation and the registration would leave the
    // file behind: hold them off until the handler knows the file.
    sigset_t fatal, previous;
    sigemptyset(&fatal);
    for (int sig : kFatalSignals) sigaddset(&fatal, sig);
    sigprocmask(SIG_BLOCK, &fatal, &previous);
    int fd = open(temp_path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    int open_error = errno;
    if (fd >= 0) temp_registered = 1;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
      if (open_error == EEXIST) continue;
      errno = open_error;
      return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (!file) {
      int saved = errno;
      close(fd);
      remove_registered_temp();
      errno = saved;
    }
    return file;
  }
  errno = EEXIST;
  return nullptr;
}

int output_commit(FILE* file, const char* final_name, bool replace) {
  int error = 0;
  if (fflush(file) != 0) {
    error = errno;
  } else if (ferror(file)) {
    error = EIO;
  }
  if (fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) {
    remove_registered_temp();
    errno = error;
    return OUTPUT_WRITE_FAILED;
  }
  int moved = replace ? rename(temp_path, final_name)
                      : rename_no_replace(temp_path, final_name);
  if (moved != 0) {
    error = errno;
    remove_registered_temp();
    errno = error;
    return OUTPUT_RENAME_FAILED;
  }
  // The temporary name is gone now; forget it without touching the disk.
  temp_registered = 0;
  return OUTPUT_COMMITTED;
}

void output_abandon(FILE* file) {
  if (file) fclose(file);
  remove_registered_temp();
}

}  // namespace tq
