// SPDX-License-Identifier: MIT
// The per-file run: one input PNG to one quantized palette PNG.
//
// Opens the input, names the output, reads, trains the network (or, when
// the image has no more colours than the palette holds, keeps them
// exactly), moves the trained palette's alphas to levels the pixels have,
// orders the palette translucent-first, maps and writes the rows, and
// releases everything. A named output has no name until it is complete
// (see output_file.h); every failure leaves nothing of it, so an output name
// holds either its previous content or a complete new file. With
// `using_stdin` it reads stdin and writes stdout instead.
//
// Returns 0, or a status of common/status.h: the run's own 14 to 18, or the
// PNG layer's 21 to 55 (a failed write also says why, after libpng's line).
#ifndef TONAQ_TONAQ_RUN_H_
#define TONAQ_TONAQ_RUN_H_

#include <cstdio>

#include "common/status.h"
#include "png_io/png_io.h"

namespace tq {

// The process-wide image record the runs share.
extern rwpng_info rwpng_image;

int tonaq(const char* input_name, const char* out_suffix, const char* out_dir,
          int sample_factor, int colours, int verbose, int using_stdin,
          int force);

// The run's middle on streams the caller opened: reads `in` (closed
// afterwards unless it is stdin), trains, orders, maps and writes the palette
// PNG to `out`, which is left open and unflushed. Returns 0 or a status as
// above. The fuzz target drives it on memory streams.
int tonaq_stream(FILE* in, FILE* out, int sample_factor, int colours,
                 int verbose);

// Filter mode on streams the caller opened: tonaq_stream, then `out` flushed,
// and a write failure explained as "standard output" is. Filter mode is this
// on stdin and stdout; the C API runs it on memory streams.
int tonaq_filter(FILE* in, FILE* out, int sample_factor, int colours,
                 int verbose);

}  // namespace tq

#endif  // TONAQ_TONAQ_RUN_H_
