// SPDX-License-Identifier: MIT
// The allocator of one context, with its accounting.
//
// Every heap allocation of a conversion (the output name, pixel and index
// buffers, row pointers, frames, and libpng's own structures, which reach
// it through their memory pointer) goes through the Allocator of the
// context that runs it. A test can so make the n-th allocation of one
// context fail and check that every failure path reports, releases and
// removes what it must, while contexts on other threads go on undisturbed.
// A block goes back to the allocator that gave it. One allocator serves one
// thread at a time; the network's threaded loops never allocate.
//
// All zero, as in a new context, is an allocator that fails nothing.
#ifndef TONAQ_COMMON_ALLOC_H_
#define TONAQ_COMMON_ALLOC_H_

#include <cstddef>

namespace tq {

class Allocator {
 public:
  // Like malloc(size): null on failure, and also when a test asked for it.
  void* allocate(size_t size);
  // Like realloc(p, size), counted as a call of allocate: null on failure
  // (p is then still valid), and also when a test asked for it.
  void* reallocate(void* p, size_t size);
  // Like free(p); null is ignored.
  void release(void* p);

  // Test hooks. fail_at(n) makes the n-th following call of allocate or
  // reallocate (counting from 1) and only that one fail; 0 turns failing
  // off. count() counts every call since the last fail_at or reset_count.
  void fail_at(long n);
  void reset_count();
  long count() const { return calls_; }
  // Blocks given and not yet released: equal before and after a run that
  // released everything it allocated.
  long live() const { return live_; }

 private:
  bool fails_now();

  long calls_ = 0;
  long fail_at_ = 0;
  long live_ = 0;
};

}  // namespace tq

#endif  // TONAQ_COMMON_ALLOC_H_
