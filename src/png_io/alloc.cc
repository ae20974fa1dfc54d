/*
 * Forwards to the C heap; the failure and counting hooks do nothing.
 */
#include "png_io/alloc.h"

#include <cstdlib>

void* tq_malloc(size_t size) { return malloc(size); }
void tq_free(void* p) { free(p); }
void alloc_fail_at(long) {}
void alloc_reset_count() {}
long alloc_count() { return 0; }
