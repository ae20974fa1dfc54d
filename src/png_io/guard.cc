// SPDX-License-Identifier: MIT
#include "png_io/guard.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "common/message_sink.h"
#include "png_io/png_io.h"

bool rwpng_guard(rwpng_info* info, rwpng_step step, void* arg) {
  // The point an enclosing guard armed, if any, to restore on the way out.
  jmp_buf outer;
  memcpy(outer, info->jmpbuf, sizeof outer);
  const int outer_armed = info->jmpbuf_armed;
  bool finished = false;
  if (setjmp(info->jmpbuf) == 0) {
    info->jmpbuf_armed = 1;
    step(info, arg);
    finished = true;
  }
  memcpy(info->jmpbuf, outer, sizeof outer);
  info->jmpbuf_armed = outer_armed;
  return finished;
}

void rwpng_error_callback(png_structp png_ptr, png_const_charp message) {
  // The stream's reason for a failed write, before printing can change it.
  int error = errno;
  rwpng_info* info = static_cast<rwpng_info*>(png_get_error_ptr(png_ptr));
  // Without a record there is no context to tell: standard error it is.
  tq::MessageSink standard_error;
  tq::MessageSink* messages = info ? info->messages : &standard_error;
  if (info != nullptr) info->error_errno = error;

  messages->print("rwpng libpng error: %s\n", message ? message : "");
  messages->flush();

  if (info != nullptr && info->jmpbuf_armed) longjmp(info->jmpbuf, 1);
  // Returning would hand control back to libpng, which cannot go on, and
  // a jump to a point no running guard armed would land in a dead frame:
  // the conversion ends at its caller's top frame instead.
  messages->print(
      "rwpng severe error:  jmpbuf not recoverable; terminating.\n");
  messages->flush();
  if (info != nullptr && info->fatal_armed) longjmp(info->fatal_point, 1);
  exit(99);
}
