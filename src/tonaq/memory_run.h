// SPDX-License-Identifier: MIT
// The command line's filter run, `tonaq [-v] -n colours -s factor < in >
// out`, over memory and on a context of the caller's: what the C APIs
// over memory (the page's tonaq_api.h, the library's tonaq.h) run.
//
// The messages go to the context's sink, which the caller has set up (kept
// in memory, a log): exactly the command line's standard error, the -n
// lines first, with `verbose` "  quantizing: stdin" and the summary line,
// which the command line leaves out when the file ends the process. A call
// returns 0 or the status the command line's run of that input ends with:
// the per-file status, 1 for a sample factor below 1, or ctx->end_status
// (99) where the command line ends the process; also 24 when a message
// could not be kept for want of memory. Contexts share nothing, so calls
// on different contexts run at once.
#ifndef TONAQ_TONAQ_MEMORY_RUN_H_
#define TONAQ_TONAQ_MEMORY_RUN_H_

#include <cstddef>
#include <cstdint>

#include "common/message_sink.h"
#include "tonaq/context.h"

namespace tq {

struct MemoryRun {
  int colours;        // as -n is given, before clamping
  int sample_factor;  // as -s
  int verbose;        // as -v
};

// What the command line makes of the settings before it reads a file, on
// `messages`: the -n lines, with the palette size in *palette_size, then 0,
// or 1 after the refusal of a sample factor below 1. Every call below
// starts with it.
int check_settings(MessageSink* messages, const MemoryRun& run,
                   int* palette_size);

// One PNG file to one palette PNG: 0 with the output's bytes in *out
// (malloc's, *out_len of them), or the status with *out null (24 also when
// memory runs out for the output). An empty input is not a PNG.
int png_in_memory(Context* ctx, const MemoryRun& run, const unsigned char* in,
                  size_t in_len, unsigned char** out, size_t* out_len);

// `height` rows of `width` RGBA pixels, `stride` bytes apart, to what the
// command line writes for an 8-bit RGBA PNG of them, taken by the run's
// steps without a file: 0 with *count palette entries in `palette` (RGBA
// quadruples in the file's order, alpha 255 past its tRNS) and one index a
// pixel in `indices`, `width` a row, rows packed. The pixels pass the
// reader's rules (libpng's for a header, the record's max_pixels) with its
// messages; nothing is written, so no writer's status can come. *count is
// 0 unless the status is.
int rgba_in_memory(Context* ctx, const MemoryRun& run, const uint8_t* rgba,
                   uint32_t width, uint32_t height, size_t stride,
                   uint8_t palette[1024], int* count, uint8_t* indices);

// The text of -V, made once and kept for every thread; "" when memory ran
// out for it.
const char* version_text();

}  // namespace tq

#endif  // TONAQ_TONAQ_MEMORY_RUN_H_
