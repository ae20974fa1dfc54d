/* SPDX-License-Identifier: MIT */
/* libtonaq: the tonaq colour quantizer as a C library.
 *
 * A context holds the settings of the command line (-n, -s, -v) and what
 * the last call printed. tq_png_to_png gives exactly the bytes of
 * `tonaq [-v] -n N -s S < in > out` and, in tq_ctx_messages, exactly its
 * standard error; tq_quantize_rgba gives the palette and the indices that
 * the command line writes for an 8-bit RGBA PNG of the same pixels, and
 * the messages of that run.
 *
 * Every call returns 0 or a status of enum tq_status: the per-file status
 * that the command line's run of that input ends with (its exit status is
 * then 1), or TQ_BAD_ARGUMENT for a NULL pointer, a zero width or height,
 * a stride below 4 x width or too short an indices array. Where the
 * command line would end with status 99 (a libpng error beyond recovery)
 * the call returns 99. Nothing here ends the process, installs a signal
 * handler or writes to the host's standard streams. A context serves one
 * thread at a time and keeps its run's memory from call to call; calls on
 * different contexts run at once on different threads, without a lock.
 */
#ifndef TONAQ_H_
#define TONAQ_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The statuses; tq_strerror says what each means. */
typedef enum tq_status {
  TQ_OK = 0,
  TQ_BAD_ARGUMENT = 1,          /* unusable argument or option */
  TQ_CANNOT_READ_INPUT = 14,    /* the command line's input file, unreadable */
  TQ_OUTPUT_EXISTS = 15,        /* the command line's output file, without -f */
  TQ_CANNOT_WRITE_OUTPUT = 16,  /* the command line's output file, not made */
  TQ_NO_INDEX_MEMORY = 17,      /* no memory for the palette indices */
  TQ_PALETTE_INCONSISTENT = 18, /* the palette could not be ordered */
  TQ_NOT_PNG = 21,              /* the input is not a PNG */
  TQ_READ_NO_MEMORY = 24,       /* no memory to read the image (or more
                                   pixels than max_pixels) */
  TQ_DAMAGED = 25,              /* a damaged PNG or animation */
  TQ_WRITE_NO_MEMORY = 34,      /* no memory to start the output */
  TQ_WRITE_INIT_ERROR = 35,     /* the start of the output failed */
  TQ_WRITE_ALL_ERROR = 45,      /* the image data could not be written */
  TQ_WRITE_ROW_ERROR = 55,      /* a row or the end could not be written */
  TQ_UNRECOVERABLE = 99         /* libpng failed beyond recovery */
} tq_status;

typedef struct tq_ctx tq_ctx;

typedef struct tq_options {
  /* sizeof(tq_options), set by tq_options_init */
  size_t size;
  /* as -n: clamped as -n is, its lines in the messages */
  int colours;
  /* as -s: below 1 makes tq_ctx_new fail */
  int sample_factor;
  /* messages as with -v */
  int verbose;
  /* the messages as they are printed, or NULL */
  void (*log)(void* user, const char* text);
  void* user;
  /* 0: the command line's limits; else more pixels (all frames) give 24 */
  uint64_t max_pixels;
} tq_options;

/* The command line's defaults: 256 colours, sample factor 3, not verbose,
 * no log, no pixel limit of its own. */
void tq_options_init(tq_options* o);

/* A context with a copy of the options; NULL when out of memory or when
 * the options are unusable (NULL, a size other than sizeof(tq_options), a
 * sample factor below 1). `log` is called from the calls on this context,
 * on their thread, and must not call into the library with it. */
tq_ctx* tq_ctx_new(const tq_options* o);
void tq_ctx_free(tq_ctx* ctx);

/* What the command line says of the options before it reads a file: in
 * *messages (NUL-terminated, released with tq_free; "" when nothing) the
 * -n lines every call on a context of them prints first and, for a sample
 * factor below 1, the refusal after which the command line ends with
 * status 1. Returns 0 for options tq_ctx_new takes, TQ_BAD_ARGUMENT for
 * those it refuses (NULL options and a wrong size too, with no text), or
 * TQ_READ_NO_MEMORY (and *messages NULL) when memory runs out. `messages`
 * may be NULL. */
int tq_options_check(const tq_options* o, char** messages);

/* One PNG file in memory to one palette PNG. On success *out (released
 * with tq_free) holds *out_len bytes; otherwise *out is NULL. An empty
 * input (`in` may then be NULL) is what an empty standard input is to the
 * command line: not a PNG.
 * Animated PNGs come back animated. */
int tq_png_to_png(tq_ctx* ctx, const void* in, size_t in_len,
                  unsigned char** out, size_t* out_len);

/* `height` rows of `width` RGBA pixels, row y at rgba + y * stride, to a
 * palette of *count RGBA entries (palette[4k..4k+3], in the order of the
 * output's PLTE, alpha from its tRNS) and one index a pixel, row by row,
 * width bytes a row, in indices (at least width * height bytes). The
 * pixels meet the rules of the command line's reader as an 8-bit RGBA PNG
 * of them would: a width or height past libpng's limit gives 25, more
 * pixels than max_pixels 24, each with the reader's messages. */
int tq_quantize_rgba(tq_ctx* ctx, const uint8_t* rgba, uint32_t width,
                     uint32_t height, size_t stride, uint8_t palette[1024],
                     int* count, uint8_t* indices, size_t indices_len);

/* What the last call on `ctx` printed (the -n lines first); "" if none. */
const char* tq_ctx_messages(const tq_ctx* ctx);
/* A plain sentence for any int, never NULL or empty. */
const char* tq_strerror(int status);
/* Exactly the text of `tonaq -V`. */
const char* tq_version(void);
/* Releases what tq_png_to_png returned; NULL is ignored. */
void tq_free(void* p);

#ifdef __cplusplus
}
#endif

#endif /* TONAQ_H_ */
