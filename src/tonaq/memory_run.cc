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

// What a run of stdin does between the command line's lines: `body` with
// the palette size, its `arg` the caller's.
using run_body = int (*)(Context* ctx, const MemoryRun& run, int colours,
                         void* arg);

// The run of stdin as the entry makes it: the -n lines, the refusal of a
// sample factor below 1, the name of the input and, after `body`, the
// summary (none when the file ended the process).
int run_as_stdin(Context* ctx, const MemoryRun& run, run_body body, void* arg) {
  MessageSink* messages = &ctx->messages;
  int palette_size = 0;
  if (check_settings(messages, run, &palette_size) != 0)
    return TONAQ_BAD_ARGUMENT;
  if (run.verbose) report_start(messages, "stdin");
  int status = body(ctx, run, palette_size, arg);
  if (ctx->end_status != 0) return ctx->end_status;
  if (run.verbose) print_summary(messages, status != 0, 1);
  return status;
}

struct Streams {
  const unsigned char* in;
  size_t in_len;
  FILE* out;
};

// Filter mode on a stream over the input.
int filter_streams(Context* ctx, const MemoryRun& run, int colours, void* arg) {
  const Streams* s = static_cast<const Streams*>(arg);
  FILE* input = open_input(s->in, s->in_len);
  if (!input) {
    ctx->messages.print("  error: cannot read the input: %s\n",
                        strerror(errno));
    ctx->messages.flush();
    return RWPNG_READ_NO_MEMORY;
  }
  return tonaq_filter(ctx, input, s->out, run.sample_factor, colours,
                      run.verbose);
}

struct Pixels {
  const uint8_t* rgba;
  uint32_t width;
  uint32_t height;
  size_t stride;
  uint8_t* palette;
  int* count;
  uint8_t* indices;
  const MemoryRun* run;  // set with the palette size on the way in
  int colours;
};

// The steps of a file whose pixels come from memory and whose indices go
// there; what the writer would do with them is left out.
int convert_pixels(Context* ctx, const void* arg) {
  const Pixels& p = *static_cast<const Pixels*>(arg);
  begin_file(ctx);
  int status = take_pixels(ctx, p.rgba, p.width, p.height, p.stride);
  if (status == 0)
    status =
        quantize_image(ctx, p.run->sample_factor, p.colours, p.run->verbose);
  if (status == 0) {
    *p.count = palette_entries(ctx, p.palette);
    map_image(ctx, p.indices, p.width);
  }
  end_file(ctx, status);
  return status;
}

int pixels_under_guard(Context* ctx, const MemoryRun& run, int colours,
                       void* arg) {
  Pixels* p = static_cast<Pixels*>(arg);
  p->run = &run;
  p->colours = colours;
  return run_guarded(ctx, convert_pixels, p);
}

}  // namespace

int check_settings(MessageSink* messages, const MemoryRun& run,
                   int* palette_size) {
  *palette_size = clamp_colours(messages, run.colours);
  return sample_factor_valid(messages, run.sample_factor) ? 0
                                                          : TONAQ_BAD_ARGUMENT;
}

int png_in_memory(Context* ctx, const MemoryRun& run, const unsigned char* in,
                  size_t in_len, unsigned char** out, size_t* out_len) {
  *out = nullptr;
  *out_len = 0;
  char* written = nullptr;
  size_t written_len = 0;
  FILE* output = open_memstream(&written, &written_len);
  int status = RWPNG_READ_NO_MEMORY;
  if (output) {
    Streams streams{in, in_len, output};
    status = run_as_stdin(ctx, run, filter_streams, &streams);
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

int rgba_in_memory(Context* ctx, const MemoryRun& run, const uint8_t* rgba,
                   uint32_t width, uint32_t height, size_t stride,
                   uint8_t palette[1024], int* count, uint8_t* indices) {
  *count = 0;
  Pixels pixels{rgba,  width,   height,  stride, palette,
                count, indices, nullptr, 0};
  int status = run_as_stdin(ctx, run, pixels_under_guard, &pixels);
  if (ctx->messages.lost_text() && status == 0) status = RWPNG_READ_NO_MEMORY;
  if (status != 0) *count = 0;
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
