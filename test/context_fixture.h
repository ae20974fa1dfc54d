// SPDX-License-Identifier: MIT
// A context for the tests that drive the run in-process, given back when
// it goes out of scope. Messages go to standard error, as the program's
// do, unless the test says otherwise; a conversion on memory in one, and
// the command line's on the same PNG; and a libpng error with no recovery
// point, from the progress hook.
#ifndef TONAQ_TEST_CONTEXT_FIXTURE_H_
#define TONAQ_TEST_CONTEXT_FIXTURE_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "png_io/guard.h"
#include "test_env.h"
#include "tonaq/context.h"
#include "tonaq/run.h"

namespace testctx {

class OwnedContext {
 public:
  OwnedContext() : ctx_(tq::context_new()) {
    if (!ctx_) abort();
  }
  ~OwnedContext() { tq::context_free(ctx_); }
  OwnedContext(const OwnedContext&) = delete;
  OwnedContext& operator=(const OwnedContext&) = delete;

  tq::Context* get() const { return ctx_; }
  tq::Context* operator->() const { return ctx_; }

 private:
  tq::Context* ctx_;
};

struct Converted {
  int status = -1;
  std::string out;
  std::string messages;
};

// The filter run of `tonaq [-v] -n colours -s factor` in `ctx` on memory
// streams, its messages kept in memory (from then on, in that context).
inline Converted convert(tq::Context* ctx, const std::vector<uint8_t>& png,
                         int colours, int factor, int verbose) {
  ctx->messages.keep_in_memory();
  ctx->messages.clear();
  FILE* in = fmemopen(const_cast<uint8_t*>(png.data()), png.size(), "rb");
  char* written = nullptr;
  size_t written_size = 0;
  FILE* out = open_memstream(&written, &written_size);
  if (!in || !out) abort();
  Converted c;
  c.status = tq::tonaq_filter(ctx, in, out, factor, colours, verbose);
  fclose(out);
  c.out.assign(written, written_size);
  free(written);
  c.messages = ctx->messages.text();
  return c;
}

// The command line's filter run of `tonaq -v -n colours -s factor` on the
// same PNG.
inline testenv::Result command_line(const std::vector<uint8_t>& png,
                                    int colours, int factor) {
  testenv::RunOptions options;
  options.stdin_data.assign(png.begin(), png.end());
  return testenv::run(
      testenv::tonaq_bin(),
      {"-v", "-n", std::to_string(colours), "-s", std::to_string(factor)},
      options);
}

// A libpng error halfway through the mapping, when no operation's recovery
// point is armed: the progress hook fail_while_mapping with a FatalHook,
// which fires once.
struct FatalHook {
  png_structp png_ptr = nullptr;  // its error pointer is the context's record
  bool fired = false;
};

inline void fail_while_mapping(void* user, int phase, double fraction) {
  FatalHook* hook = static_cast<FatalHook*>(user);
  if (phase != tq::PROGRESS_MAPPING || fraction < 0.5 || hook->fired) return;
  hook->fired = true;
  rwpng_error_callback(hook->png_ptr, "late");
}

}  // namespace testctx

#endif  // TONAQ_TEST_CONTEXT_FIXTURE_H_
