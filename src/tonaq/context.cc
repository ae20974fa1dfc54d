// SPDX-License-Identifier: MIT
#include "tonaq/context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tq {

namespace {

// Where the block that holds a context begins, kept just before the
// context itself, whose alignment the kernels' tables set.
constexpr size_t kAlignment = alignof(Context);
static_assert(kAlignment >= sizeof(void*));

}  // namespace

Context* context_new() {
  // calloc: every part of a context starts as all zero, and a large zeroed
  // block comes straight from the system, its pages untouched until used.
  void* block = calloc(1, sizeof(Context) + kAlignment);
  if (!block) return nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(block) + kAlignment;
  at -= at % kAlignment;
  memcpy(reinterpret_cast<void*>(at - sizeof(void*)), &block, sizeof block);
  Context* ctx = reinterpret_cast<Context*>(at);
  new (&ctx->file.output) OutputFile();
  ctx->image.alloc = &ctx->alloc;
  ctx->image.messages = &ctx->messages;
  return ctx;
}

void context_free(Context* ctx) {
  if (!ctx) return;
  ctx->file.output.~OutputFile();
  ctx->messages.release();
  void* block;
  memcpy(&block, reinterpret_cast<char*>(ctx) - sizeof(void*), sizeof block);
  free(block);
}

}  // namespace tq
