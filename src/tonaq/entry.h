// SPDX-License-Identifier: MIT
// The program entry: options, the batch over the input files, the summary.
//
// Reads the options with getopt ("hVvfn:s:d:e:"), runs tonaq() once per file
// operand in command-line order, or once on standard input when there is
// none, and returns the number of failed files, capped at 255, as the exit
// status. -h and -V return 0; usage errors and a sample factor below 1
// return 1. Every line goes to stderr; stdout is left to image data.
#ifndef TONAQ_TONAQ_ENTRY_H_
#define TONAQ_TONAQ_ENTRY_H_

namespace tq {

int tonaq_main(int argc, char** argv);

// The defaults of -n and -s.
inline constexpr int kDefaultColours = 256;
inline constexpr int kDefaultSampleFactor = 3;

// The pieces of a run that print, shared with the C API (tonaq_api.h) so
// that it says exactly what the command line says. Each writes to
// message_stream() and flushes it.
//   print_version: the text of -V.
//   clamp_colours: the -n number limited to 1..256, with its messages.
//   sample_factor_valid: false, with its message, for a factor below 1.
//   report_start: the -v line that names an input.
//   print_summary: the -v summary after the last input.
void print_version();
int clamp_colours(int requested);
bool sample_factor_valid(int sample_factor);
void report_start(const char* input_name);
void print_summary(int failures, int runs);

// atoi, but saturating at the int range instead of overflowing.
int parse_int_saturating(const char* text);

}  // namespace tq

#endif  // TONAQ_TONAQ_ENTRY_H_
