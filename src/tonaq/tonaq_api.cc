// SPDX-License-Identifier: MIT
#include "tonaq/tonaq_api.h"

#include <cstdio>
#include <cstdlib>

#include "common/message_sink.h"
#include "common/status.h"
#include "tonaq/context.h"
#include "tonaq/entry.h"
#include "tonaq/memory_run.h"

// Turns a PNG held in memory into a new PNG plus the run's message text, with a C interface on
// top. The plain C call forwards to the progress one with a null hook; that one makes a context
// for a single run, lends it to quantize_png_in and frees it. A caller with its own context can
// reuse it through quantize_png_in, which leaves its messages kept in memory.
int tq::quantize_png_in(Context* ctx, const unsigned char* in, size_t in_len,
                        int colours, int sample_factor, unsigned char** out,
                        size_t* out_len, char** messages) {
  *out = nullptr;
  *out_len = 0;
  *messages = nullptr;
  ctx->messages.keep_in_memory();
  // Drops text left by an earlier run on the same context.
  ctx->messages.clear();
  int status = tq::png_in_memory(ctx, tq::MemoryRun{colours, sample_factor, 1},
                                 in, in_len, out, out_len);
  *messages = ctx->messages.take_text();
  // Success promises a message text too, so without one the finished image is freed and the run
  // fails; an earlier failure keeps its own status.
  if (!*messages && status == 0) {
    status = RWPNG_READ_NO_MEMORY;
    free(*out);
    *out = nullptr;
    *out_len = 0;
  }
  return status;
}

// A null input passes if its length is 0. On TONAQ_BAD_ARGUMENT the outputs stay unwritten, so the
// caller must not release them.
extern "C" int tq_quantize_png_progress(const unsigned char* in, size_t in_len,
                                        int colours, int sample_factor,
                                        tq_progress_fn progress, void* user,
                                        unsigned char** out, size_t* out_len,
                                        char** messages) {
  // The caller's mistake, before anything is written.
  if (!out || !out_len || !messages || (!in && in_len != 0))
    return TONAQ_BAD_ARGUMENT;
  tq::Context* ctx = tq::context_new();
  if (!ctx) {
    *out = nullptr;
    *out_len = 0;
    *messages = nullptr;
    return RWPNG_READ_NO_MEMORY;
  }
  ctx->progress = tq::Progress{progress, user};
  int status = tq::quantize_png_in(ctx, in, in_len, colours, sample_factor, out,
                                   out_len, messages);
  tq::context_free(ctx);
  return status;
}

extern "C" int tq_quantize_png(const unsigned char* in, size_t in_len,
                               int colours, int sample_factor,
                               unsigned char** out, size_t* out_len,
                               char** messages) {
  return tq_quantize_png_progress(in, in_len, colours, sample_factor, nullptr,
                                  nullptr, out, out_len, messages);
}

extern "C" const char* tq_version_text(void) { return tq::version_text(); }

extern "C" int tq_default_colours(void) { return tq::kDefaultColours; }

extern "C" int tq_default_sample_factor(void) {
  return tq::kDefaultSampleFactor;
}

extern "C" const char* tq_status_text(int status) {
  return status_text(status);
}

// Null is accepted, as free ignores it.
extern "C" void tq_release(void* buffer) { free(buffer); }
