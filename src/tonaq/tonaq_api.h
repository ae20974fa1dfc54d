/* SPDX-License-Identifier: MIT */
/* A C API over memory: one PNG in, one palette PNG out.
 *
 * tq_quantize_png does what `tonaq -v -n colours -s sample_factor < in > out`
 * does, byte for byte, and returns in `*messages` exactly what that command
 * prints on standard error. It returns 0, the per-file status of the
 * command line's table (14..18, 21..55; 24 also when memory runs out for
 * the input, the output or the messages), or 1 for a sample factor below 1.
 * `*out` (NULL unless the status is 0) and `*messages` (NULL only when even
 * it could not be allocated) are the caller's, released with tq_release. It
 * runs memory_run.h, whose lock serialises the calls. Nothing here exits the
 * process or writes to the host's standard error.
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

/* The text of `tonaq -V`, NUL-terminated; static, never released. */
const char* tq_version_text(void);

/* The command line's defaults of -n and -s. */
int tq_default_colours(void);
int tq_default_sample_factor(void);

/* Releases what tq_quantize_png returned. */
void tq_release(void* buffer);

#ifdef __cplusplus
}
#endif

#endif /* TONAQ_TONAQ_TONAQ_API_H_ */
