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

// atoi, but saturating at the int range instead of overflowing.
int parse_int_saturating(const char* text);

}  // namespace tq

#endif  // TONAQ_TONAQ_ENTRY_H_
