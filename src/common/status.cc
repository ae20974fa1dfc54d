// SPDX-License-Identifier: MIT
#include "common/status.h"

// Turns a status code into a fixed sentence through one switch. The strings are literals, so a
// caller keeps the pointer as long as it likes and never frees it. The two write failures, 45 and
// 55, share one case and so one sentence.
const char* status_text(int status) {
  switch (status) {
    case RWPNG_OK:
      return "converted";
    case TONAQ_BAD_ARGUMENT:
      return "a setting or an argument is not usable";
    case TONAQ_CANNOT_READ_INPUT:
      return "the input file cannot be opened for reading";
    case TONAQ_OUTPUT_EXISTS:
      return "the output file exists already and is not replaced without -f";
    case TONAQ_CANNOT_WRITE_OUTPUT:
      return "the output file cannot be created or given its name";
    case TONAQ_NO_INDEX_MEMORY:
      return "not enough memory for the palette indices of the image";
    case TONAQ_PALETTE_INCONSISTENT:
      return "the palette could not be ordered (an internal error)";
    case RWPNG_BAD_SIGNATURE:
      return "not a PNG file";
    case RWPNG_READ_NO_MEMORY:
      return "not enough memory to read the image";
    case RWPNG_READ_ERROR:
      return "the file is damaged or cut short";
    case RWPNG_WRITE_NO_MEMORY:
      return "not enough memory to start writing the image";
    case RWPNG_WRITE_INIT_ERROR:
      return "the start of the output could not be written";
    case RWPNG_WRITE_ALL_ERROR:
    case RWPNG_WRITE_ROW_ERROR:
      return "the output could not be written completely";
    case RWPNG_UNRECOVERABLE:
      return "libpng failed in a way the program cannot recover from";
  }
  // Reached by every int without a case, negative ones included. The switch has no default, so a
  // code added to the enum needs its own case or it ends here.
  return "unknown status";
}
