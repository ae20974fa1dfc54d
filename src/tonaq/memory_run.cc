// SPDX-License-Identifier: MIT
#include "tonaq/memory_run.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/message_sink.h"
#include "common/status.h"
#include "tonaq/entry.h"
#include "tonaq/run.h"

namespace tq {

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

// The filter run on streams: the -n lines, the run of stdin and the
// summary, as the entry prints them.
int run_filter(Context* ctx, const MemoryRun& run, const unsigned char* in,
               size_t in_len, FILE* out) {
  MessageSink* messages = &ctx->messages;
  int palette_size = clamp_colours(messages, run.colours);
  if (!sample_factor_valid(messages, run.sample_factor))
    return TONAQ_BAD_ARGUMENT;
  if (run.verbose) report_start(messages, "stdin");
  FILE* input = open_input(in, in_len);
  int status = RWPNG_READ_NO_MEMORY;
  if (input) {
    status = tonaq_filter(ctx, input, out, run.sample_factor, palette_size,
                          run.verbose);
  } else {
    messages->print("  error: cannot read the input: %s\n", strerror(errno));
    messages->flush();
  }
  // The command line prints no summary when the file ended the process.
  if (ctx->end_status != 0) return ctx->end_status;
  if (run.verbose) print_summary(messages, status != 0, 1);
  return status;
}

}  // namespace

int png_in_memory(Context* ctx, const MemoryRun& run, const unsigned char* in,
                  size_t in_len, unsigned char** out, size_t* out_len) {
  *out = nullptr;
  *out_len = 0;
  char* written = nullptr;
  size_t written_len = 0;
  FILE* output = open_memstream(&written, &written_len);
  int status = RWPNG_READ_NO_MEMORY;
  if (output) {
    status = run_filter(ctx, run, in, in_len, output);
  } else {
    ctx->messages.put("  error:  no memory for the output\n");
  }
  if (output && fclose(output) != 0 && status == 0)
    status = RWPNG_WRITE_ROW_ERROR;
  if (ctx->messages.lost_text() && status == 0) status = RWPNG_READ_NO_MEMORY;
  if (status == 0) {
    *out = reinterpret_cast<unsigned char*>(written);
    *out_len = written_len;
  } else {
    free(written);
  }
  return status;
}

namespace {

// The -V text, made once for every thread.
pthread_once_t version_once = PTHREAD_ONCE_INIT;
char version[512];

void make_version_text() {
  MessageSink text;
  text.keep_in_memory();
  print_version(&text);
  if (!text.lost_text()) snprintf(version, sizeof version, "%s", text.text());
  text.release();
}

}  // namespace

const char* version_text() {
  pthread_once(&version_once, make_version_text);
  return version;
}

}  // namespace tq
