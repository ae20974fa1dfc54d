// SPDX-License-Identifier: MIT
// The filter run over memory: `tonaq [-v] -n colours -s factor < in > out`
// with the input and the output in memory and the messages on a stream the
// caller opened (a memory buffer, say). What the C APIs over memory (the
// page's tonaq_api.h, the library's tonaq.h) run.
//
// The messages are exactly the command line's standard error: the -n lines
// first, with `verbose` "  quantizing: stdin" and the summary line. Returns
// 0 with the output in *out (malloc'ed, *out_len bytes), or the per-file
// status with *out null (1 for a sample factor below 1, 24 also when memory
// for the output runs out). The program's state is process-wide, so the
// runs of a process are serialised by one lock.
#ifndef TONAQ_TONAQ_MEMORY_RUN_H_
#define TONAQ_TONAQ_MEMORY_RUN_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tq {

struct MemoryRun {
  int colours;          // as -n is given, before clamping
  int sample_factor;    // as -s
  int verbose;          // as -v
  uint64_t max_pixels;  // more pixels, all frames counted, give 24; 0: none
};

int run_in_memory(const MemoryRun& run, const unsigned char* in,
                  size_t in_len, FILE* messages, unsigned char** out,
                  size_t* out_len);

// The text of -V, made once and kept; "" when memory ran out for it.
const char* version_text();

}  // namespace tq

#endif  // TONAQ_TONAQ_MEMORY_RUN_H_
