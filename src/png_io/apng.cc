// SPDX-License-Identifier: MIT
#include "png_io/apng.h"

#include <cstdarg>
#include <cstdio>

#include "common/alloc.h"

void apng_fail(rwpng_animation* a, const char* format, ...) {
  if (a->error[0] != '\0') return;
  va_list args;
  va_start(args, format);
  // Cuts a message at 159 characters, keeping the terminating zero.
  vsnprintf(a->error, sizeof a->error, format, args);
  va_end(args);
}

void apng_release(rwpng_animation* a, tq::Allocator* alloc) {
  alloc->release(a->frames);
  a->frames = nullptr;
  // Zero capacity makes new_frame allocate again before it writes; `error` keeps its message.
  a->frame_count = a->frame_capacity = 0;
  a->present = 0;
}
