// SPDX-License-Identifier: MIT
#include "tonaq/tonaq_api.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/message_sink.h"
#include "common/status.h"
#include "png_io/png_io.h"
#include "tonaq/context.h"
#include "tonaq/entry.h"
#include "tonaq/run.h"

namespace {

// A stream over `in`. fmemopen refuses an empty buffer, so an empty input
// reads from a one-byte buffer whose byte is consumed first; a stream
// opened for reading never writes to its buffer.
FILE* open_input(const unsigned char* in, size_t in_len) {
  static const unsigned char kNothing[1] = {0};
  if (in_len == 0) {
    FILE* stream = fmemopen(const_cast<unsigned char*>(kNothing), 1, "rb");
    if (stream) fgetc(stream);
    return stream;
  }
  return fmemopen(const_cast<unsigned char*>(in), in_len, "rb");
}

// The filter run of `tonaq -v -n colours -s sample_factor` on the context.
// Returns the per-file status (1 for a bad factor, 99 where the command
// line ends the process).
int run_filter(tq::Context* ctx, const unsigned char* in, size_t in_len,
               int colours, int sample_factor, FILE* out) {
  tq::MessageSink* messages = &ctx->messages;
  int palette_size = tq::clamp_colours(messages, colours);
  if (!tq::sample_factor_valid(messages, sample_factor)) return 1;
  tq::report_start(messages, "stdin");
  FILE* input = open_input(in, in_len);
  int status = RWPNG_READ_NO_MEMORY;
  if (input) {
    status = tq::tonaq_filter(ctx, input, out, sample_factor, palette_size, 1);
  } else {
    messages->print("  error: cannot read the input: %s\n", strerror(errno));
    messages->flush();
  }
  // The command line prints no summary when the file ended the process.
  if (ctx->end_status != 0) return ctx->end_status;
  tq::print_summary(messages, status != 0, 1);
  return status;
}

}  // namespace

int tq::quantize_png_in(Context* ctx, const unsigned char* in, size_t in_len,
                        int colours, int sample_factor, unsigned char** out,
                        size_t* out_len, char** messages) {
  *out = nullptr;
  *out_len = 0;
  *messages = nullptr;
  ctx->messages.keep_in_memory();
  ctx->messages.clear();

  char* written = nullptr;
  size_t written_len = 0;
  FILE* output = open_memstream(&written, &written_len);
  int status = RWPNG_READ_NO_MEMORY;
  if (output) {
    status = run_filter(ctx, in, in_len, colours, sample_factor, output);
  } else {
    ctx->messages.put("  error:  no memory for the output\n");
  }

  if (output && fclose(output) != 0 && status == 0)
    status = RWPNG_WRITE_ROW_ERROR;
  if (ctx->messages.lost_text() && status == 0) status = RWPNG_READ_NO_MEMORY;
  *messages = ctx->messages.take_text();
  if (!*messages && status == 0) status = RWPNG_READ_NO_MEMORY;
  if (status == 0) {
    *out = reinterpret_cast<unsigned char*>(written);
    *out_len = written_len;
  } else {
    free(written);
  }
  return status;
}

extern "C" int tq_quantize_png_progress(const unsigned char* in,
                                        size_t in_len, int colours,
                                        int sample_factor,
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
  int status = tq::quantize_png_in(ctx, in, in_len, colours, sample_factor,
                                   out, out_len, messages);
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

namespace {

// The -V text, made once for every thread.
pthread_once_t version_once = PTHREAD_ONCE_INIT;
char version_text[512];

void make_version_text() {
  tq::MessageSink text;
  text.keep_in_memory();
  tq::print_version(&text);
  if (!text.lost_text())
    snprintf(version_text, sizeof version_text, "%s", text.text());
  text.release();
}

}  // namespace

extern "C" const char* tq_version_text(void) {
  pthread_once(&version_once, make_version_text);
  return version_text;
}

extern "C" int tq_default_colours(void) { return tq::kDefaultColours; }

extern "C" int tq_default_sample_factor(void) {
  return tq::kDefaultSampleFactor;
}

extern "C" const char* tq_status_text(int status) {
  return status_text(status);
}

extern "C" void tq_release(void* buffer) { free(buffer); }
