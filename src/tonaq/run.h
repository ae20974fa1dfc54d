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
// Everything a run reads and changes is in its context (context.h): the run
// of one file works on one context, and runs on different contexts may go
// on at once on different threads. A context converts any number of files
// one after another.
//
// Returns 0, or a status of common/status.h: the run's own 14 to 18, or the
// PNG layer's 21 to 55 (a failed write also says why, after libpng's line).
// Where the command line ends the process (no memory for an output name;
// a libpng error with no recovery point) the run returns instead, with
// ctx->end_status set to the exit status (1 or 99) after the same messages;
// nothing of the file is left behind.
#ifndef TONAQ_TONAQ_RUN_H_
#define TONAQ_TONAQ_RUN_H_

#include <cstdint>
#include <cstdio>

#include "common/status.h"
#include "tonaq/context.h"

namespace tq {

// The whole run of one file: the steps below in their order.
int tonaq(Context* ctx, const char* input_name, const char* out_suffix,
          const char* out_dir, int sample_factor, int colours, int verbose,
          int using_stdin, int force);

// The run's middle on streams the caller opened: reads `in` (closed
// afterwards unless it is stdin), trains, orders, maps and writes the palette
// PNG to `out`, which is left open and unflushed. Returns 0 or a status as
// above. The fuzz target drives it on memory streams.
int tonaq_stream(Context* ctx, FILE* in, FILE* out, int sample_factor,
                 int colours, int verbose);

// Filter mode on streams the caller opened: tonaq_stream, then `out` flushed,
// and a write failure explained as "standard output" is. Filter mode is this
// on stdin and stdout; the C API runs it on memory streams.
int tonaq_filter(Context* ctx, FILE* in, FILE* out, int sample_factor,
                 int colours, int verbose);

// ---------------------------------------------------------------------------
// The steps, for callers that run them apart (a batch that commits in
// command-line order, a library that takes pixels and gives indices). Each
// works on ctx->file, the file in progress, and prints what the command
// line prints at that point. A step that fails has released what it took;
// end_file then releases the rest. The caller arms the context's fatal
// point around them with run_guarded.

// Runs step(ctx, args) with the context's fatal point armed (unless a frame
// further up armed it already): an unrecoverable libpng error inside ends
// the file with end_file, sets ctx->end_status to 99 and returns
// RWPNG_UNRECOVERABLE. No object with a destructor may live between here
// and the steps.
int run_guarded(Context* ctx, int (*step)(Context* ctx, const void* args),
                const void* args);

// Starts a file: forgets the last one's (nothing of it is held any more).
void begin_file(Context* ctx);
// Opens `input_name` (kept as the caller's text): 0, or 14 after "  error:
// cannot open NAME for reading." (no line end).
int open_input(Context* ctx, const char* input_name);
// Names the output of the open input in ctx->file.output_name: 0, or, with
// no memory for it, 16 after its message, with ctx->end_status 1.
int name_output(Context* ctx, const char* out_suffix, const char* out_dir);
// The refusals made before any work: 16 for a name the system cannot take,
// 15 for an existing output without `force`, each after its message.
int refuse_output(Context* ctx, bool force);
// What refuse_output prints when it refuses an existing output, for a
// batch that makes that refusal again at the file's turn.
void report_output_exists(Context* ctx, const char* output_name);
// The start of a named file: open_input, name_output and refuse_output,
// each while the one before succeeded; 0 or the first failure's status.
int start_named_file(Context* ctx, const char* input_name,
                     const char* out_suffix, const char* out_dir, bool force);
// Creates the output file, which takes its name only at commit_output: 0,
// or 16 (15 or 16 for a name that appeared or is too long) after its
// message.
int begin_output(Context* ctx, bool force);

// Reads the image from ctx->file.in into the record and closes the input
// (not stdin): 0, or the reader's status after its message.
int read_image(Context* ctx);
// Takes `height` rows of `width` RGBA pixels, `stride` bytes apart, as the
// image, as a read of an 8-bit RGBA PNG of them gives it (no gamma, no
// colour chunks, not interlaced, no animation), by the reader's rules and
// with its messages: 0; 25 for a size libpng refuses in a header (past
// its limits, say); 24 when there is no memory for the pixels, they would
// not fit, or they are more than the record's max_pixels. The pixels are
// copied.
int take_pixels(Context* ctx, const uint8_t* rgba, uint32_t width,
                uint32_t height, size_t stride);

// Makes the palette from the image: its own colours when they fit in
// `colours` (1 to 256), else the network's, trained with `sample_factor`;
// then orders it translucent-first into the record's palette, trans,
// num_palette and num_trans. With `verbose` the command line's lines. 0, or
// 18 after its message, the pixels released.
int quantize_image(Context* ctx, int sample_factor, int colours, int verbose);
// After quantize_image: the palette as RGBA quadruples in the file's
// order (alpha 255 past num_trans), into `palette`; returns the count.
int palette_entries(const Context* ctx, uint8_t palette[1024]);
// After quantize_image: maps every row of the image (the default image of
// an animation) into `indices`, `width` bytes a row and rows `stride`
// apart, exactly as write_image writes them; no writer is involved. The
// mapping phase goes to the progress hook.
void map_image(Context* ctx, uint8_t* indices, size_t stride);
// After quantize_image: writes the palette PNG, every frame included, to
// ctx->file.out and releases the pixels: 0, 17 or the writer's status after
// its messages (why a write failed is added by commit_output or end_file).
int write_image(Context* ctx);

// The conversion every kind of run shares: read_image, quantize_image and
// write_image, each while the one before succeeded; 0 or the first
// failure's status.
int convert_image(Context* ctx, int sample_factor, int colours, int verbose);

// Gives the finished output its name: 0, or 15, 16, 45 or 55 after its
// message, the new file then removed.
int commit_output(Context* ctx, bool force);
// Ends the file after `status`, the run's result so far: a named output not
// committed is removed (a failed write first says why), the input closed,
// and every buffer of the file released.
void end_file(Context* ctx, int status);

}  // namespace tq

#endif  // TONAQ_TONAQ_RUN_H_
