// SPDX-License-Identifier: MIT
// The library over the program's filter run on memory (tonaq/memory_run.h).
#include "libtonaq/tonaq.h"

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/status.h"
#include "libtonaq/png_round_trip.h"
#include "tonaq/entry.h"
#include "tonaq/memory_run.h"

// The header's names for the program's statuses.
static_assert(int{TQ_BAD_ARGUMENT} == TONAQ_BAD_ARGUMENT);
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

struct tq_ctx {
  tq_options options;
  // What the last call printed, NUL-terminated; null while nothing was.
  char* messages;
  size_t messages_len;
  size_t messages_capacity;
  bool messages_lost;  // a piece could not be kept for want of memory
};

namespace {

// Keeps one printed piece after the others and hands it to the log.
bool keep_piece(tq_ctx* ctx, const char* piece, size_t n) {
  if (n >= ctx->messages_capacity - ctx->messages_len) {
    size_t capacity = ctx->messages_capacity ? ctx->messages_capacity : 256;
    while (n >= capacity - ctx->messages_len) {
      if (capacity > SIZE_MAX / 2) return false;
      capacity *= 2;
    }
    void* grown = realloc(ctx->messages, capacity);
    if (!grown) return false;
    ctx->messages = static_cast<char*>(grown);
    ctx->messages_capacity = capacity;
  }
  char* kept = ctx->messages + ctx->messages_len;
  memcpy(kept, piece, n);
  kept[n] = '\0';
  ctx->messages_len += n;
  if (ctx->options.log) ctx->options.log(ctx->options.user, kept);
  return true;
}

ssize_t write_messages(void* cookie, const char* piece, size_t n) {
  tq_ctx* ctx = static_cast<tq_ctx*>(cookie);
  if (!keep_piece(ctx, piece, n)) ctx->messages_lost = true;
  // The program goes on either way; the call reports the loss.
  return static_cast<ssize_t>(n);
}

// The messages of a call: a stream without a buffer, so that each piece
// the program prints (one printf, one fputs) arrives in one write, as on
// the command line's unbuffered standard error.
FILE* open_messages(tq_ctx* ctx) {
  ctx->messages_len = 0;
  if (ctx->messages) ctx->messages[0] = '\0';
  ctx->messages_lost = false;
  cookie_io_functions_t functions = {nullptr, write_messages, nullptr,
                                     nullptr};
  FILE* stream = fopencookie(ctx, "w", functions);
  if (stream) setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// Closes the messages; a run that succeeded but lost some of them fails
// as for want of memory.
int close_messages(tq_ctx* ctx, FILE* stream, int status) {
  fclose(stream);
  if (ctx->messages_lost && status == 0) return TQ_READ_NO_MEMORY;
  return status;
}

int convert(tq_ctx* ctx, const void* in, size_t in_len, unsigned char** out,
            size_t* out_len) {
  FILE* messages = open_messages(ctx);
  if (!messages) return TQ_READ_NO_MEMORY;
  tq::MemoryRun run{ctx->options.colours, ctx->options.sample_factor,
                    ctx->options.verbose, ctx->options.max_pixels};
  int status = tq::run_in_memory(run, static_cast<const unsigned char*>(in),
                                 in_len, messages, out, out_len);
  status = close_messages(ctx, messages, status);
  if (status != 0) {
    free(*out);
    *out = nullptr;
    *out_len = 0;
  }
  return status;
}

void clear_messages(tq_ctx* ctx) {
  ctx->messages_len = 0;
  if (ctx->messages) ctx->messages[0] = '\0';
}

}  // namespace

extern "C" {

void tq_options_init(tq_options* o) {
  if (!o) return;
  memset(o, 0, sizeof *o);
  o->size = sizeof *o;
  o->colours = tq::kDefaultColours;
  o->sample_factor = tq::kDefaultSampleFactor;
}

tq_ctx* tq_ctx_new(const tq_options* o) {
  if (!o || o->size != sizeof *o || o->sample_factor < 1) return nullptr;
  tq_ctx* ctx = static_cast<tq_ctx*>(calloc(1, sizeof *ctx));
  if (!ctx) return nullptr;
  ctx->options = *o;
  return ctx;
}

void tq_ctx_free(tq_ctx* ctx) {
  if (!ctx) return;
  free(ctx->messages);
  free(ctx);
}

int tq_png_to_png(tq_ctx* ctx, const void* in, size_t in_len,
                  unsigned char** out, size_t* out_len) {
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if (ctx) clear_messages(ctx);
  if (!ctx || (!in && in_len != 0) || !out || !out_len) return TQ_BAD_ARGUMENT;
  return convert(ctx, in, in_len, out, out_len);
}

int tq_quantize_rgba(tq_ctx* ctx, const uint8_t* rgba, uint32_t width,
                     uint32_t height, size_t stride, uint8_t palette[1024],
                     int* count, uint8_t* indices, size_t indices_len) {
  if (count) *count = 0;
  if (ctx) clear_messages(ctx);
  if (!ctx || !rgba || !palette || !count || !indices) return TQ_BAD_ARGUMENT;
  uint64_t pixels = uint64_t{width} * height;
  if (pixels == 0 || stride < 4 * uint64_t{width} || indices_len < pixels)
    return TQ_BAD_ARGUMENT;
  // The last row must be addressable.
  if (uint64_t{height - 1} > (SIZE_MAX - 4 * uint64_t{width}) / stride)
    return TQ_BAD_ARGUMENT;

  unsigned char* png = nullptr;
  size_t png_len = 0;
  if (!tq::encode_rgba_png(rgba, width, height, stride, &png, &png_len))
    return TQ_READ_NO_MEMORY;
  unsigned char* out = nullptr;
  size_t out_len = 0;
  int status = convert(ctx, png, png_len, &out, &out_len);
  free(png);
  if (status == 0 && !tq::decode_palette_png(out, out_len, width, height,
                                              palette, count, indices))
    status = TQ_READ_NO_MEMORY;
  free(out);
  return status;
}

const char* tq_ctx_messages(const tq_ctx* ctx) {
  return ctx && ctx->messages ? ctx->messages : "";
}

const char* tq_strerror(int status) { return status_text(status); }

const char* tq_version(void) {
  return tq::version_text();
}

void tq_free(void* p) { free(p); }

}  // extern "C"
