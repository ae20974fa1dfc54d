// SPDX-License-Identifier: MIT
// How the PNG layer survives libpng's errors: one guard around each step of
// libpng calls.
//
// libpng reports an error by calling rwpng_error_callback, which never
// returns to libpng: it longjmps to the recovery point in the record, which
// the guard running the step armed. rwpng_guard calls setjmp itself and only
// then calls the step, so the frame the jump lands in (the guard's own)
// stays alive for as long as the step runs. The jump abandons the step's
// frame and every frame between it and libpng, which is why:
//  - neither the step nor anything it calls on the way to libpng holds an
//    object with a destructor (it would be skipped), nor a resource only a
//    local variable knows of: whatever must be released after a jump (a
//    libpng structure, a buffer) is kept where the guard's caller finds it,
//    in the record or in the step's `arg`, which lives in the caller's frame;
//  - the guard's own frame has no such object either, and its locals are set
//    before setjmp and not changed after it, so they hold after a jump.
// Guards nest (a step may run a guarded step of its own): each keeps the
// recovery point it replaces and puts it back before it returns.
#ifndef TONAQ_PNG_IO_GUARD_H_
#define TONAQ_PNG_IO_GUARD_H_

#include <png.h>

struct rwpng_info;

// One step of libpng calls on the record's behalf; `arg` is its own state.
using rwpng_step = void (*)(rwpng_info* info, void* arg);

// Runs step(info, arg) under a recovery point: true when the step returned,
// false when a libpng error ended it (its line already printed).
bool rwpng_guard(rwpng_info* info, rwpng_step step, void* arg);

// libpng's error function for every structure of the layer (its error
// pointer is the record): keeps errno in the record's error_errno, prints
// "rwpng libpng error: %s\n" to the record's messages and jumps to the
// guard's recovery point. Outside every guard it prints the severe-error
// line and jumps to the record's fatal point; only with no record, or
// outside any caller's frame (no fatal point either), does it end the
// process with status 99.
void rwpng_error_callback(png_structp png_ptr, png_const_charp message);

#endif  // TONAQ_PNG_IO_GUARD_H_
