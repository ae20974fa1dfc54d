// SPDX-License-Identifier: MIT
// Runs a program and prints its peak memory and run time:
//   peak_memory ADDRESS_SPACE PROGRAM [ARG...]
// ADDRESS_SPACE, in bytes, limits the program's address space (0: no limit).
// Prints "peak_bytes=N seconds=S" on standard output once the program ends,
// and exits with its status, or 128 + the signal that ended it.
//
// A program forked straight from a large test process would count that
// process's pages in its peak; forked from this small one, its peak is
// its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_memory ADDRESS_SPACE PROGRAM [ARG...]\n");
    return 2;
  }
  const rlim_t address_space = std::strtoull(argv[1], nullptr, 10);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 3;
  if (pid == 0) {
    if (address_space != 0) {
      const rlimit limit = {address_space, address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
    }
    execv(argv[2], argv + 2);
    _exit(5);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 6;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // ru_maxrss is in KiB on Linux.
  std::printf("peak_bytes=%lld seconds=%.3f\n", 1024LL * usage.ru_maxrss, seconds);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
