// SPDX-License-Identifier: MIT
// The one allocator of the program.
//
// Every heap allocation the program makes (output names, pixel and index
// buffers, row pointers, libpng's own structures) goes through tq_malloc, so
// a test can make the n-th allocation fail and check that every failure path
// reports, releases and removes what it must.
#ifndef TONAQ_COMMON_ALLOC_H_
#define TONAQ_COMMON_ALLOC_H_

#include <cstddef>

// Like malloc(size): null on failure, and also when a test asked for it.
void* tq_malloc(size_t size);
// Like realloc(p, size), counted as a call of tq_malloc: null on failure
// (p is then still valid), and also when a test asked for it.
void* tq_realloc(void* p, size_t size);
// Like free(p); null is ignored.
void tq_free(void* p);

// Test hooks. alloc_fail_at(n) makes the n-th following call of tq_malloc
// (counting from 1) and only that one fail; 0 turns failing off. The counter
// counts every call since the last alloc_fail_at or alloc_reset_count.
void alloc_fail_at(long n);
void alloc_reset_count();
long alloc_count();
// Blocks from tq_malloc not yet given back to tq_free: equal before and after
// a run that released everything it allocated.
long alloc_live();

#endif  // TONAQ_COMMON_ALLOC_H_
