// SPDX-License-Identifier: MIT
#include "tonaq/tonaq_api.h"

#include <cstdio>
#include <cstdlib>

#include "common/status.h"
#include "tonaq/entry.h"
#include "tonaq/memory_run.h"

extern "C" int tq_quantize_png(const unsigned char* in, size_t in_len,
                               int colours, int sample_factor,
                               unsigned char** out, size_t* out_len,
                               char** messages) {
  *out = nullptr;
  *out_len = 0;
  *messages = nullptr;
  size_t messages_len = 0;
  FILE* message_buffer = open_memstream(messages, &messages_len);
  if (!message_buffer) return RWPNG_READ_NO_MEMORY;
  tq::MemoryRun run{colours, sample_factor, 1, 0};
  int status = tq::run_in_memory(run, in, in_len, message_buffer, out, out_len);
  if (fclose(message_buffer) != 0 && status == 0) {
    status = RWPNG_READ_NO_MEMORY;
    free(*out);
    *out = nullptr;
    *out_len = 0;
  }
  return status;
}

extern "C" const char* tq_version_text(void) {
  return tq::version_text();
}

extern "C" int tq_default_colours(void) { return tq::kDefaultColours; }

extern "C" int tq_default_sample_factor(void) {
  return tq::kDefaultSampleFactor;
}

extern "C" void tq_release(void* buffer) { free(buffer); }
