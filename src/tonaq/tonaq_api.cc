// SPDX-License-Identifier: MIT
#include "tonaq/tonaq_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/message_stream.h"
#include "common/status.h"
#include "png_io/png_io.h"
#include "tonaq/entry.h"
#include "tonaq/run.h"

namespace {

// The image record and the network are process-wide: one run at a time.
std::mutex run_lock;

// A stream over `in`. fmemopen refuses an empty buffer, so an empty input
// reads from a one-byte buffer whose byte is consumed first.
FILE* open_input(const unsigned char* in, size_t in_len) {
  static unsigned char nothing[1];
  if (in_len == 0) {
    FILE* stream = fmemopen(nothing, 1, "rb");
    if (stream) fgetc(stream);
    return stream;
  }
  return fmemopen(const_cast<unsigned char*>(in), in_len, "rb");
}

// The filter run of `tonaq -v -n colours -s sample_factor`, messages to the
// current message stream. Returns the per-file status (1 for a bad factor).
int run_filter(const unsigned char* in, size_t in_len, int colours,
               int sample_factor, FILE* out) {
  int palette_size = tq::clamp_colours(colours);
  if (!tq::sample_factor_valid(sample_factor)) return 1;
  tq::report_start("stdin");
  FILE* input = open_input(in, in_len);
  int status = RWPNG_READ_NO_MEMORY;
  if (input) {
    status = tq::tonaq_filter(input, out, sample_factor, palette_size, 1);
  } else {
    fprintf(tq::message_stream(), "  error: cannot read the input: %s\n",
            strerror(errno));
    fflush(tq::message_stream());
  }
  tq::print_summary(status != 0, 1);
  return status;
}

}  // namespace

extern "C" int tq_quantize_png(const unsigned char* in, size_t in_len,
                               int colours, int sample_factor,
                               unsigned char** out, size_t* out_len,
                               char** messages) {
  // The caller's mistake, before anything is written.
  if (!out || !out_len || !messages || (!in && in_len != 0))
    return TONAQ_BAD_ARGUMENT;
  *out = nullptr;
  *out_len = 0;
  *messages = nullptr;
  std::lock_guard<std::mutex> hold(run_lock);

  size_t messages_len = 0;
  FILE* message_buffer = open_memstream(messages, &messages_len);
  if (!message_buffer) return RWPNG_READ_NO_MEMORY;
  char* written = nullptr;
  size_t written_len = 0;
  FILE* output = open_memstream(&written, &written_len);

  FILE* previous = tq::set_message_stream(message_buffer);
  int status = RWPNG_READ_NO_MEMORY;
  if (output) {
    status = run_filter(in, in_len, colours, sample_factor, output);
  } else {
    fputs("  error:  no memory for the output\n", message_buffer);
  }
  tq::set_message_stream(previous);

  if (output && fclose(output) != 0 && status == 0)
    status = RWPNG_WRITE_ROW_ERROR;
  if (fclose(message_buffer) != 0 && status == 0) status = RWPNG_READ_NO_MEMORY;
  if (status == 0) {
    *out = reinterpret_cast<unsigned char*>(written);
    *out_len = written_len;
  } else {
    free(written);
  }
  return status;
}

extern "C" const char* tq_version_text(void) {
  std::lock_guard<std::mutex> hold(run_lock);
  static char* text = nullptr;
  if (text) return text;
  size_t len = 0;
  FILE* buffer = open_memstream(&text, &len);
  if (!buffer) return "";
  FILE* previous = tq::set_message_stream(buffer);
  tq::print_version();
  tq::set_message_stream(previous);
  if (fclose(buffer) != 0) {
    free(text);
    text = nullptr;
    return "";
  }
  return text;
}

extern "C" int tq_default_colours(void) { return tq::kDefaultColours; }

extern "C" int tq_default_sample_factor(void) {
  return tq::kDefaultSampleFactor;
}

extern "C" const char* tq_status_text(int status) {
  return status_text(status);
}

extern "C" void tq_release(void* buffer) { free(buffer); }
