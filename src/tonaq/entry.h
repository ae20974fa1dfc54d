// SPDX-License-Identifier: MIT
// The program entry: options, the batch over the input files, the summary.
//
// Reads the options with getopt ("hVvfn:s:d:e:"), runs tonaq() once per file
// operand in command-line order, or once on standard input when there is
// none, and returns the number of failed files, capped at 255, as the exit
// status. -h and -V return 0; usage errors and a sample factor below 1
// return 1. Where a run ends the process (ctx->end_status, see run.h), the
// entry returns that status at once, with no summary. Every line goes to
// stderr: through the entry's context, which converts the files one after
// another, or, when a ParallelFiles converts several at once, through the
// contexts of its workers, each file's lines whole at the file's turn.
// stdout is left to image data.
#ifndef TONAQ_TONAQ_ENTRY_H_
#define TONAQ_TONAQ_ENTRY_H_

#include "common/message_sink.h"
#include "tonaq/batch.h"

namespace tq {

struct Context;

// The defaults of -n, -s and -e.
inline constexpr int kDefaultColours = 256;
inline constexpr int kDefaultSampleFactor = 3;
inline constexpr char kDefaultSuffix[] = "-kv8.png";

// What the options ask of every file of the batch.
struct RunSettings {
  int verbose = 0;
  int force = 0;
  int colours = kDefaultColours;
  int sample_factor = kDefaultSampleFactor;
  const char* out_dir = nullptr;
  const char* out_suffix = kDefaultSuffix;
};

// Converts the `count` file operands up to `jobs` at once (2 or more), with
// the result of one after another, into `result`; or returns false, having
// done nothing, and the entry converts them one after another itself.
// tonaq-mt's main passes file_batch.h's; tonaq passes none, and then
// TONAQ_JOBS is never read.
using ParallelFiles = bool (*)(const RunSettings& settings, char* const* files,
                               int count, int jobs, BatchResult* result);

// The program: makes one context (messages to standard error) and runs
// tonaq_entry on it.
int tonaq_main(int argc, char** argv, ParallelFiles parallel = nullptr);
// The entry on a context of the caller's, for tests that watch what it
// prints or make it fail. With `parallel`, TONAQ_JOBS (batch_jobs.h) says
// how many file operands it converts at once; a value that is not a whole
// number is warned about before anything else.
int tonaq_entry(Context* ctx, int argc, char** argv,
                ParallelFiles parallel = nullptr);

// The pieces of a run that print, shared with the C API (tonaq_api.h) so
// that it says exactly what the command line says. Each writes to
// `messages` and flushes it.
//   print_version: the text of -V.
//   clamp_colours: the -n number limited to 1..256, with its messages.
//   sample_factor_valid: false, with its message, for a factor below 1.
//   report_start: the -v line that names an input.
//   print_summary: the -v summary after the last input.
void print_version(MessageSink* messages);
int clamp_colours(MessageSink* messages, int requested);
bool sample_factor_valid(MessageSink* messages, int sample_factor);
void report_start(MessageSink* messages, const char* input_name);
void print_summary(MessageSink* messages, int failures, int runs);

// atoi, but saturating at the int range instead of overflowing.
int parse_int_saturating(const char* text);

}  // namespace tq

#endif  // TONAQ_TONAQ_ENTRY_H_
