/* SPDX-License-Identifier: MIT */
/* A C API over memory: one PNG in, one palette PNG out.
 *
 * tq_quantize_png does what `tonaq -v -n colours -s sample_factor < in > out`
 * does, byte for byte, and returns in `*messages` exactly what that command
 * prints on standard error. It returns 0, the per-file status of the
 * command line's table (14..18, 21..55; 24 also when memory runs out for
 * the input, the output or the messages), 1 for a sample factor below 1
 * and, writing nothing at all, for a null `out`, `out_len` or `messages` or
 * a null `in` with an `in_len` above 0, or 99 where the command line would
 * end with that status (a libpng error with no recovery point). `*out`
 * (NULL unless the status is 0) and `*messages` (NULL only when even it
 * could not be allocated) are the caller's, released with tq_release. Each
 * call works in a context of its own, so calls on different threads run at
 * once. Nothing here exits the process or writes to the host's standard
 * error.
 */
#ifndef TONAQ_TONAQ_TONAQ_API_H_
#define TONAQ_TONAQ_TONAQ_API_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int tq_quantize_png(const unsigned char* in, size_t in_len, int colours,
                    int sample_factor, unsigned char** out, size_t* out_len,
                    char** messages);

/* tq_quantize_png, telling `progress` (when not NULL) how far the call has
 * come, on the calling thread: phase 0 reading, 1 learning (only when the
 * network is trained), 2 mapping and writing, in that order, each from 0
 * to 1 without falling, after every hundredth of the samples or rows at
 * least. It changes nothing of the result or the messages. */
typedef void (*tq_progress_fn)(void* user, int phase, double fraction);
int tq_quantize_png_progress(const unsigned char* in, size_t in_len,
                             int colours, int sample_factor,
                             tq_progress_fn progress, void* user,
                             unsigned char** out, size_t* out_len,
                             char** messages);

/* The text of `tonaq -V`, NUL-terminated; static, never released. */
const char* tq_version_text(void);

/* The command line's defaults of -n and -s. */
int tq_default_colours(void);
int tq_default_sample_factor(void);

/* A plain sentence for any status (never NULL or empty): what it means for
 * the file, for people rather than scripts. Static, never released. */
const char* tq_status_text(int status);

/* Releases what tq_quantize_png returned. */
void tq_release(void* buffer);

#ifdef __cplusplus
}

namespace tq {
struct Context;
// tq_quantize_png in `ctx` instead of a context of its own (its messages
// are then kept in memory), for the tests that make its allocator fail.
int quantize_png_in(Context* ctx, const unsigned char* in, size_t in_len,
                    int colours, int sample_factor, unsigned char** out,
                    size_t* out_len, char** messages);
}  // namespace tq
#endif

#endif /* TONAQ_TONAQ_TONAQ_API_H_ */
