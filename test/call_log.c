/* SPDX-License-Identifier: MIT */
/* Preloaded into tonaq by the tests: notes each call that decides when an
   output reaches the disk and takes its name (fsync, link, rename), one
   name a line, in the file that TONAQ_CALL_LOG names, then makes the call,
   so a test can tell their order. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char* call) {
  const char* path = getenv("TONAQ_CALL_LOG");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t length = strlen(call);
  if (write(fd, call, length) == (ssize_t)length) (void)!write(fd, "\n", 1);
  close(fd);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  note("fsync");
  return real(fd);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  note("rename");
  return real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  if (!real)
    real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(
        RTLD_NEXT, "renameat2");
  note("renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (!real)
    real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT,
                                                                  "linkat");
  note("linkat");
  return real(from_dir, from, to_dir, to, flags);
}
