// SPDX-License-Identifier: MIT
// For the library's own tests: the run context a tq_ctx owns, whose
// allocator they make fail and whose hooks they set. Not part of tonaq.h,
// and not exported from libtonaq.so.0.
#ifndef TONAQ_LIBTONAQ_RUN_CONTEXT_H_
#define TONAQ_LIBTONAQ_RUN_CONTEXT_H_

#include "libtonaq/tonaq.h"
#include "tonaq/context.h"

namespace tq {

Context* run_context(tq_ctx* ctx);

}  // namespace tq

#endif  // TONAQ_LIBTONAQ_RUN_CONTEXT_H_
