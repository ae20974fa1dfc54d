/* SPDX-License-Identifier: MIT */
/* Preloaded into tonaq by the tests.

   It notes each call that decides when an output reaches the disk, how
   open it is and when it takes its name (fsync, fchmod with its mode, link,
   rename), one a line, in the file that TONAQ_CALL_LOG names, then makes
   the call, so a test can tell their order.

   It also fails calls on demand, so that every fallback of the output
   file runs: TONAQ_FAULTS holds "call=ERRNO" items separated by commas,
   such as "renameat2=ENOSYS,linkat=EROFS". Each named call then fails
   with that errno and does nothing; "call=ERRNO:N" fails only its first
   N calls, as a fault that passes. The calls:
     renameat2, renameat, rename, link, fchmod, fchown, fsync, unlinkat
     linkat       a link between two names
     linkat_proc  a link from /proc/self/fd/N (an unnamed file)
     linkat_fd    a link of a descriptor itself (AT_EMPTY_PATH)
     o_tmpfile    open or openat with O_TMPFILE
     close, fclose  of a descriptor or stream open for writing (the
                  output's, never the input's or a folder's); these close
                  it all the same and then fail, as close(2) does when it
                  reports a write that failed late (NFS, say)
   Each is noted by these names (close and fclose only when they fail);
   a failed call as "<call> failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int real_close_fd(int fd);

static void note(const char* call, const char* suffix) {
  const char* path = getenv("TONAQ_CALL_LOG");
  if (!path) return;
  int saved = errno;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[128];
    size_t length = strlen(call);
    if (length + strlen(suffix) + 2 <= sizeof line) {
      memcpy(line, call, length);
      memcpy(line + length, suffix, strlen(suffix));
      length += strlen(suffix);
      line[length++] = '\n';
      (void)!write(fd, line, length);
    }
    real_close_fd(fd);
  }
  errno = saved;
}

static const struct {
  const char* name;
  int value;
} errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},       {"EIO", EIO},
    {"EACCES", EACCES}, {"EEXIST", EEXIST},       {"EXDEV", EXDEV},
    {"EINVAL", EINVAL}, {"EISDIR", EISDIR},       {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},   {"EMLINK", EMLINK},       {"ENOSYS", ENOSYS},
    {"EDQUOT", EDQUOT}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EBUSY", EBUSY},
};

/* The calls that fail only a number of times, and how many have; shared
   by the program's threads. */
static struct {
  char call[16];
  long count;
} counted[16];
static pthread_mutex_t counted_lock = PTHREAD_MUTEX_INITIALIZER;

/* True while `call`, which fails at most `limit` times, may fail again;
   counts this failure. */
static int fails_again(const char* call, long limit) {
  int again = 1;
  pthread_mutex_lock(&counted_lock);
  for (size_t i = 0; i < sizeof counted / sizeof counted[0]; ++i) {
    if (counted[i].call[0] == '\0')
      snprintf(counted[i].call, sizeof counted[i].call, "%s", call);
    if (strcmp(counted[i].call, call) == 0) {
      again = counted[i].count++ < limit;
      break;
    }
  }
  pthread_mutex_unlock(&counted_lock);
  return again;
}

/* The errno TONAQ_FAULTS asks `call` to fail with, or 0. */
static int fault_for(const char* call) {
  const char* faults = getenv("TONAQ_FAULTS");
  if (!faults) return 0;
  size_t call_length = strlen(call);
  for (const char* item = faults; *item;) {
    const char* end = strchr(item, ',');
    size_t length = end ? (size_t)(end - item) : strlen(item);
    if (length > call_length + 1 && strncmp(item, call, call_length) == 0 &&
        item[call_length] == '=') {
      const char* value = item + call_length + 1;
      size_t value_length = length - call_length - 1;
      const char* limit = memchr(value, ':', value_length);
      if (limit) value_length = (size_t)(limit - value);
      for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
        if (strlen(errno_names[i].name) == value_length &&
            strncmp(errno_names[i].name, value, value_length) == 0)
          return !limit || fails_again(call, atol(limit + 1))
                     ? errno_names[i].value
                     : 0;
    }
    if (!end) break;
    item = end + 1;
  }
  return 0;
}

/* Notes `call`; when it is to fail, notes that too, sets errno and returns
   1 (the caller then returns -1 without making the call). */
static int noted_fault(const char* call, int logged) {
  int error = fault_for(call);
  if (logged) note(call, error ? " failed" : "");
  if (!error) return 0;
  errno = error;
  return 1;
}

/* The next definition of `name`, of the return type and parameters given,
   as the local real_<name>. The program calls these from several threads
   at once (a batch), so the pointer found is kept atomically. */
#define REAL(name, ret, params)                                           \
  static ret(*found_##name) params;                                       \
  ret(*real_##name) params = __atomic_load_n(&found_##name, __ATOMIC_ACQUIRE); \
  if (!real_##name) {                                                     \
    real_##name = (ret(*) params)dlsym(RTLD_NEXT, #name);                 \
    __atomic_store_n(&found_##name, real_##name, __ATOMIC_RELEASE);       \
  }

int fsync(int fd) {
  REAL(fsync, int, (int));
  if (noted_fault("fsync", 1)) return -1;
  return real_fsync(fd);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod, int, (int, mode_t));
  char call[32];
  snprintf(call, sizeof call, "fchmod %04o", (unsigned)mode & 07777);
  note(call, "");
  if (noted_fault("fchmod", 0)) return -1;
  return real_fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  REAL(fchown, int, (int, uid_t, gid_t));
  if (noted_fault("fchown", 0)) return -1;
  return real_fchown(fd, owner, group);
}

int unlinkat(int dir, const char* name, int flags) {
  REAL(unlinkat, int, (int, const char*, int));
  if (noted_fault("unlinkat", 1)) return -1;
  return real_unlinkat(dir, name, flags);
}

static int real_close_fd(int fd) {
  REAL(close, int, (int));
  return real_close(fd);
}

/* True when `fd` is open for writing: an output, not an input or a folder. */
static int writes_to(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

/* Fails a close of a descriptor open for writing, once it is closed. */
static int closed_with_fault(const char* call, int writable, int result) {
  int error = writable ? fault_for(call) : 0;
  if (!error) return result;
  note(call, " failed");
  errno = error;
  return -1;
}

int close(int fd) {
  int writable = writes_to(fd);
  return closed_with_fault("close", writable, real_close_fd(fd));
}

int fclose(FILE* stream) {
  REAL(fclose, int, (FILE*));
  int writable = writes_to(fileno(stream));
  return closed_with_fault("fclose", writable, real_fclose(stream));
}

int rename(const char* from, const char* to) {
  REAL(rename, int, (const char*, const char*));
  if (noted_fault("rename", 1)) return -1;
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat, int, (int, const char*, int, const char*));
  if (noted_fault("renameat", 1)) return -1;
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned flags) {
  REAL(renameat2, int, (int, const char*, int, const char*, unsigned));
  if (noted_fault("renameat2", 1)) return -1;
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  REAL(link, int, (const char*, const char*));
  if (noted_fault("link", 1)) return -1;
  return real_link(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags) {
  REAL(linkat, int, (int, const char*, int, const char*, int));
  const char* kind = "linkat";
  if (flags & AT_EMPTY_PATH) {
    kind = "linkat_fd";
  } else if (strncmp(from, "/proc/", 6) == 0) {
    kind = "linkat_proc";
  }
  if (noted_fault(kind, 1)) return -1;
  return real_linkat(from_dir, from, to_dir, to, flags);
}

/* O_TMPFILE includes O_DIRECTORY, so both bits must be set. */
static int is_tmpfile(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

static int open_fault(int flags) {
  return is_tmpfile(flags) && noted_fault("o_tmpfile", 0);
}

/* The rest of an open wrapper: reads the mode argument the flags call for,
   fails an O_TMPFILE open on demand, else makes the real call with the
   arguments ahead of the flags, then the flags and the mode. A macro, as
   only the variadic function itself can read its arguments. */
#define FORWARD_OPEN(name, ...)                                             \
  va_list args;                                                             \
  va_start(args, flags);                                                    \
  mode_t mode =                                                             \
      (flags & O_CREAT) || is_tmpfile(flags) ? va_arg(args, mode_t) : 0;    \
  va_end(args);                                                             \
  if (open_fault(flags)) return -1;                                         \
  return real_##name(__VA_ARGS__, flags, mode)

int open(const char* path, int flags, ...) {
  REAL(open, int, (const char*, int, ...));
  FORWARD_OPEN(open, path);
}

int open64(const char* path, int flags, ...) {
  REAL(open64, int, (const char*, int, ...));
  FORWARD_OPEN(open64, path);
}

int openat(int dir, const char* path, int flags, ...) {
  REAL(openat, int, (int, const char*, int, ...));
  FORWARD_OPEN(openat, dir, path);
}

int openat64(int dir, const char* path, int flags, ...) {
  REAL(openat64, int, (int, const char*, int, ...));
  FORWARD_OPEN(openat64, dir, path);
}
