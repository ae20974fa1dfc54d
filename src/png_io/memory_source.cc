// SPDX-License-Identifier: MIT
#include "png_io/memory_source.h"

#include <cstring>

void memory_source_begin(memory_source* source) {
  memset(source, 0, sizeof *source);
}

void memory_source_add(memory_source* source, const png_byte* bytes,
                       size_t size) {
  source->piece[source->count] = bytes;
  source->size[source->count] = size;
  ++source->count;
}

void memory_source_read(png_structp png_ptr, png_bytep out, size_t n) {
  memory_source* s = static_cast<memory_source*>(png_get_io_ptr(png_ptr));
  while (n > 0) {
    // Checked only while bytes are still owed, so a read that ends exactly at the last piece's end
    // succeeds.
    if (s->current == s->count) png_error(png_ptr, "Read Error");
    size_t left = s->size[s->current] - s->pos;
    // With pieces of 8 and 25 bytes, a first read of 12 takes 8, then 4, leaving current 1 and pos
    // 4.
    size_t k = left < n ? left : n;
    // An empty piece gives k = 0: its pointer, which may be null, stays out of memcpy, and the
    // test below steps past it.
    if (k > 0) memcpy(out, s->piece[s->current] + s->pos, k);
    s->pos += k;
    out += k;
    n -= k;
    if (s->pos == s->size[s->current]) {
      ++s->current;
      s->pos = 0;
    }
  }
}
