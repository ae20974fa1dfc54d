// SPDX-License-Identifier: MIT
#include "common/alloc.h"

#include <cstdlib>

namespace tq {

// Counts the call before comparing, so after fail_at(2) the first request passes with calls_ at 1
// and the second fails at 2. A null block given to reallocate counts once, through allocate.
bool Allocator::fails_now() {
  ++calls_;
  return fail_at_ != 0 && calls_ == fail_at_;
}

void* Allocator::allocate(size_t size) {
  if (fails_now()) return nullptr;
  void* p = malloc(size);
  if (p) ++live_;
  return p;
}

void* Allocator::reallocate(void* p, size_t size) {
  if (!p) return allocate(size);
  if (fails_now()) return nullptr;
  return realloc(p, size);
}

void Allocator::release(void* p) {
  if (p) --live_;
  free(p);
}

void Allocator::fail_at(long n) {
  fail_at_ = n;
  calls_ = 0;
}

void Allocator::reset_count() { calls_ = 0; }

}  // namespace tq
