// SPDX-License-Identifier: MIT
// A context for the tests that drive the run in-process, given back when
// it goes out of scope. Messages go to standard error, as the program's
// do, unless the test says otherwise.
#ifndef TONAQ_TEST_CONTEXT_FIXTURE_H_
#define TONAQ_TEST_CONTEXT_FIXTURE_H_

#include <cstdlib>

#include "tonaq/context.h"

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

}  // namespace testctx

#endif  // TONAQ_TEST_CONTEXT_FIXTURE_H_
