// SPDX-License-Identifier: MIT
// The library over the program's filter run on memory (tonaq/memory_run.h),
// each tq_ctx with a run context of its own.
#include "libtonaq/tonaq.h"

#include <cstdlib>
#include <cstring>

#include "common/message_sink.h"
#include "common/status.h"
#include "libtonaq/run_context.h"
#include "tonaq/context.h"
#include "tonaq/entry.h"
#include "tonaq/memory_run.h"

// The header's names for the program's statuses.
static_assert(int{TQ_BAD_ARGUMENT} == TONAQ_BAD_ARGUMENT);
// The calls below return the program's numbers untranslated, so a number changed on one side only
// has to stop the build.
static_assert(int{TQ_CANNOT_READ_INPUT} == TONAQ_CANNOT_READ_INPUT);
static_assert(int{TQ_OUTPUT_EXISTS} == TONAQ_OUTPUT_EXISTS);
static_assert(int{TQ_CANNOT_WRITE_OUTPUT} == TONAQ_CANNOT_WRITE_OUTPUT);
static_assert(int{TQ_NO_INDEX_MEMORY} == TONAQ_NO_INDEX_MEMORY);
static_assert(int{TQ_PALETTE_INCONSISTENT} == TONAQ_PALETTE_INCONSISTENT);
static_assert(int{TQ_NOT_PNG} == RWPNG_BAD_SIGNATURE);
static_assert(int{TQ_READ_NO_MEMORY} == RWPNG_READ_NO_MEMORY);
static_assert(int{TQ_DAMAGED} == RWPNG_READ_ERROR);
static_assert(int{TQ_WRITE_NO_MEMORY} == RWPNG_WRITE_NO_MEMORY);
static_assert(int{TQ_WRITE_INIT_ERROR} == RWPNG_WRITE_INIT_ERROR);
static_assert(int{TQ_WRITE_ALL_ERROR} == RWPNG_WRITE_ALL_ERROR);
static_assert(int{TQ_WRITE_ROW_ERROR} == RWPNG_WRITE_ROW_ERROR);
static_assert(int{TQ_UNRECOVERABLE} == RWPNG_UNRECOVERABLE);

// Allocated with calloc and released with free, which run no constructor or destructor, so the
// members must stay plain data.
struct tq_ctx {
  tq_options options;
  // The run context of every call on this one; its messages are kept in
  // memory, and each piece goes to the options' log as it is printed.
  tq::Context* run;
};

namespace {

// The command line's settings, as the options give them.
tq::MemoryRun settings(const tq_ctx* ctx) {
  const tq_options& o = ctx->options;
  // Filled by position, so the order must match MemoryRun's fields. The log and max_pixels do not
  // pass through here; tq_ctx_new puts them in the run context once.
  return {o.colours, o.sample_factor, o.verbose};
}

}  // namespace

// The run context still belongs to ctx and goes with it in tq_ctx_free.
tq::Context* tq::run_context(tq_ctx* ctx) { return ctx->run; }

extern "C" {

void tq_options_init(tq_options* o) {
  if (!o) return;
  // Leaves log and user null, max_pixels 0 and verbose off; only fields with another default need
  // a line below.
  memset(o, 0, sizeof *o);
  o->size = sizeof *o;
  o->colours = tq::kDefaultColours;
  o->sample_factor = tq::kDefaultSampleFactor;
}

tq_ctx* tq_ctx_new(const tq_options* o) {
  // An unequal size means a caller built with another layout of tq_options, whose fields cannot be
  // read reliably. The colour count is not tested here.
  if (!o || o->size != sizeof *o || o->sample_factor < 1) return nullptr;
  tq_ctx* ctx = static_cast<tq_ctx*>(calloc(1, sizeof *ctx));
  if (!ctx) return nullptr;
  ctx->options = *o;
  ctx->run = tq::context_new();
  if (!ctx->run) {
    free(ctx);
    return nullptr;
  }
  // Set once for the context's lifetime: the calls clear the messages but set neither the log nor
  // the limit again. The user pointer is copied as a pointer, so what it points to must last as
  // long as calls are made.
  ctx->run->messages.keep_in_memory();
  ctx->run->messages.set_log(o->log, o->user);
  ctx->run->image.max_pixels = o->max_pixels;
  return ctx;
}

void tq_ctx_free(tq_ctx* ctx) {
  if (!ctx) return;
  // Before free(ctx), since the pointer to the run is stored in ctx.
  tq::context_free(ctx->run);
  free(ctx);
}

// Runs the settings check alone, with a sink of its own, so it needs no context and touches none.
int tq_options_check(const tq_options* o, char** messages) {
  if (messages) *messages = nullptr;
  tq::MessageSink text;
  text.keep_in_memory();
  // Stays the result for null options or a wrong size, whose other fields are not read.
  int status = TQ_BAD_ARGUMENT;
  if (o && o->size == sizeof *o) {
    int palette_size = 0;
    // Verbose is passed as 0, whatever the options say, and the palette size is not used.
    status = tq::check_settings(&text, {o->colours, o->sample_factor, 0},
                                &palette_size);
  }
  // Text that is incomplete for lack of memory counts as a failure, even where the settings
  // themselves are good.
  if (text.lost_text()) {
    text.release();
    return TQ_READ_NO_MEMORY;
  }
  if (!messages) {
    text.release();
    return status;
  }
  *messages = text.take_text();
  // A null text here also means that memory ran out, and it replaces the status of the check.
  return *messages ? status : TQ_READ_NO_MEMORY;
}

int tq_png_to_png(tq_ctx* ctx, const void* in, size_t in_len,
                  unsigned char** out, size_t* out_len) {
  // Outputs and old messages are reset before the arguments are judged, so a refused call leaves
  // neither an old pointer nor the previous call's text.
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if (ctx) ctx->run->messages.clear();
  // A null input passes only with length 0, which goes on as an empty file.
  if (!ctx || (!in && in_len != 0) || !out || !out_len) return TQ_BAD_ARGUMENT;
  return tq::png_in_memory(ctx->run, settings(ctx),
                           static_cast<const unsigned char*>(in), in_len, out,
                           out_len);
}

int tq_quantize_rgba(tq_ctx* ctx, const uint8_t* rgba, uint32_t width,
                     uint32_t height, size_t stride, uint8_t palette[1024],
                     int* count, uint8_t* indices, size_t indices_len) {
  if (count) *count = 0;
  if (ctx) ctx->run->messages.clear();
  if (!ctx || !rgba || !palette || !count || !indices) return TQ_BAD_ARGUMENT;
  // Widened first: the product of two 32-bit numbers always fits in 64 bits.
  uint64_t pixels = uint64_t{width} * height;
  // A zero width or height makes pixels 0. Past this test height - 1 cannot wrap and stride is at
  // least 4, so the division below is never by zero. A width of 3 needs a stride of 12 or more.
  if (pixels == 0 || stride < 4 * uint64_t{width} || indices_len < pixels)
    return TQ_BAD_ARGUMENT;
  // The last row must be addressable.
  if (uint64_t{height - 1} > (SIZE_MAX - 4 * uint64_t{width}) / stride)
    return TQ_BAD_ARGUMENT;

  return tq::rgba_in_memory(ctx->run, settings(ctx), rgba, width, height,
                            stride, palette, count, indices);
}

// The text belongs to the context, and the next tq_png_to_png or tq_quantize_rgba on it clears the
// messages, so a caller who wants to keep it makes a copy.
const char* tq_ctx_messages(const tq_ctx* ctx) {
  return ctx ? ctx->run->messages.text() : "";
}

const char* tq_strerror(int status) { return status_text(status); }

const char* tq_version(void) { return tq::version_text(); }

// Plain free, so whatever the library hands out for release here must come from malloc or its kin.
void tq_free(void* p) { free(p); }

}  // extern "C"
