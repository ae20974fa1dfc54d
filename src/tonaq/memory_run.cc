// SPDX-License-Identifier: MIT
#include "tonaq/memory_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/message_stream.h"
#include "common/status.h"
#include "tonaq/entry.h"
#include "tonaq/run.h"

namespace tq {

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

// The filter run, messages to the current message stream.
int run_filter(const MemoryRun& run, const unsigned char* in, size_t in_len,
               FILE* out) {
  int palette_size = clamp_colours(run.colours);
  if (!sample_factor_valid(run.sample_factor)) return TONAQ_BAD_ARGUMENT;
  if (run.verbose) report_start("stdin");
  FILE* input = open_input(in, in_len);
  int status = RWPNG_READ_NO_MEMORY;
  if (input) {
    rwpng_image.max_pixels = run.max_pixels;
    status = tonaq_filter(input, out, run.sample_factor, palette_size,
                          run.verbose);
    rwpng_image.max_pixels = 0;
  } else {
    fprintf(message_stream(), "  error: cannot read the input: %s\n",
            strerror(errno));
    fflush(message_stream());
  }
  if (run.verbose) print_summary(status != 0, 1);
  return status;
}

}  // namespace

int run_in_memory(const MemoryRun& run, const unsigned char* in,
                  size_t in_len, FILE* messages, unsigned char** out,
                  size_t* out_len) {
  *out = nullptr;
  *out_len = 0;
  std::lock_guard<std::mutex> hold(run_lock);
  char* written = nullptr;
  size_t written_len = 0;
  FILE* output = open_memstream(&written, &written_len);

  FILE* previous = set_message_stream(messages);
  int status = RWPNG_READ_NO_MEMORY;
  if (output) {
    status = run_filter(run, in, in_len, output);
  } else {
    fputs("  error:  no memory for the output\n", messages);
    fflush(messages);
  }
  set_message_stream(previous);

  if (output && fclose(output) != 0 && status == 0)
    status = RWPNG_WRITE_ROW_ERROR;
  if (status == 0) {
    *out = reinterpret_cast<unsigned char*>(written);
    *out_len = written_len;
  } else {
    free(written);
  }
  return status;
}

const char* version_text() {
  // A C++ static is initialised once, even with threads.
  static const char* const text = [] {
    char* made = nullptr;
    size_t len = 0;
    FILE* buffer = open_memstream(&made, &len);
    if (!buffer) return static_cast<const char*>("");
    {
      std::lock_guard<std::mutex> hold(run_lock);
      FILE* previous = set_message_stream(buffer);
      print_version();
      set_message_stream(previous);
    }
    if (fclose(buffer) != 0) {
      free(made);
      return static_cast<const char*>("");
    }
    return static_cast<const char*>(made);
  }();
  return text;
}

}  // namespace tq
