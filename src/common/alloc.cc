// SPDX-License-Identifier: MIT
#include "common/alloc.h"

#include <cstdlib>

// Plain counters: the program's own code runs on one thread, and the
// threaded loops of the network never allocate.
static long calls_since_reset = 0;
static long fail_at_call = 0;
static long live_blocks = 0;

void* tq_malloc(size_t size) {
  ++calls_since_reset;
  if (fail_at_call != 0 && calls_since_reset == fail_at_call) return nullptr;
  void* p = malloc(size);
  if (p) ++live_blocks;
  return p;
}

void* tq_realloc(void* p, size_t size) {
  if (!p) return tq_malloc(size);
  ++calls_since_reset;
  if (fail_at_call != 0 && calls_since_reset == fail_at_call) return nullptr;
  return realloc(p, size);
}

void tq_free(void* p) {
  if (p) --live_blocks;
  free(p);
}

void alloc_fail_at(long n) {
  fail_at_call = n;
  calls_since_reset = 0;
}

void alloc_reset_count() { calls_since_reset = 0; }

long alloc_count() { return calls_since_reset; }

long alloc_live() { return live_blocks; }
