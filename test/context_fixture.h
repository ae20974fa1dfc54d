// SPDX-License-Identifier: MIT
// A context for the tests that drive the run in-process, given back when
// it goes out of scope. Messages go to standard error, as the program's
// do, unless the test says otherwise; and a conversion on memory in one.
#ifndef TONAQ_TEST_CONTEXT_FIXTURE_H_
#define TONAQ_TEST_CONTEXT_FIXTURE_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace testctx

#endif  // TONAQ_TEST_CONTEXT_FIXTURE_H_
