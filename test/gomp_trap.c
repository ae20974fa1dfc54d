/* SPDX-License-Identifier: MIT */
/* Preloaded into tonaq-mt by the tests: any attempt to start an OpenMP team,
   through GCC's runtime or LLVM's, ends the process with a distinctive
   status, so a test can tell that the program's parallel loops stayed
   inline. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void trap(const char* name) {
  static const char prefix[] = "gomp_trap: ";
  write(2, prefix, sizeof prefix - 1);
  write(2, name, __builtin_strlen(name));
  write(2, "\n", 1);
  _exit(86);
}

void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads,
                   unsigned flags) {
  (void)fn; (void)data; (void)threads; (void)flags;
  trap("GOMP_parallel");
}

void GOMP_parallel_start(void (*fn)(void*), void* data, unsigned threads) {
  (void)fn; (void)data; (void)threads;
  trap("GOMP_parallel_start");
}

void __kmpc_fork_call(void* location, int argc, void* microtask, ...) {
  (void)location; (void)argc; (void)microtask;
  trap("__kmpc_fork_call");
}
