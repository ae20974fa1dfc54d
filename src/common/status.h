// SPDX-License-Identifier: MIT
// The per-file status codes, in one table: what the run of one file
// returns, and what each PNG layer operation returns and keeps in the
// record's `retval`. 0 is success. The run's own codes are 14 to 18, the
// PNG layer's 21 to 55; the sets do not overlap, so the run passes a layer
// code on as its own. A code is a file's reason for failing, never the exit
// status, which counts the failed files.
#ifndef TONAQ_COMMON_STATUS_H_
#define TONAQ_COMMON_STATUS_H_

enum file_status {
  RWPNG_OK = 0,
  // What a caller of the program's code passed is unusable (a null
  // pointer, a size of 0, a sample factor below 1); the command line's
  // usage errors end with the same exit status.
  TONAQ_BAD_ARGUMENT = 1,

  // The per-file run (tonaq/run.h).
  TONAQ_CANNOT_READ_INPUT = 14,     // input missing, unreadable or a folder
  TONAQ_OUTPUT_EXISTS = 15,         // and no -f; the existing file is kept
  TONAQ_CANNOT_WRITE_OUTPUT = 16,   // output not creatable, its mode or its
                                    // name not given, or its name too long
                                    // for the system
  TONAQ_NO_INDEX_MEMORY = 17,       // index buffers
  TONAQ_PALETTE_INCONSISTENT = 18,  // palette ordering lost an entry

  // The PNG layer (png_io/png_io.h).
  RWPNG_BAD_SIGNATURE = 21,     // input does not begin with the PNG signature
  RWPNG_READ_NO_MEMORY = 24,    // read structures, pixels or row pointers
  RWPNG_READ_ERROR = 25,        // libpng reported an error while reading
  RWPNG_WRITE_NO_MEMORY = 34,   // write structures cannot be created
  RWPNG_WRITE_INIT_ERROR = 35,  // error in the header chunks
  RWPNG_WRITE_ALL_ERROR = 45,   // error in the whole-image write or its end
  RWPNG_WRITE_ROW_ERROR = 55,   // error in a row write or the end of the file

  // libpng reported an error that no recovery point could take: the
  // command line ends with this exit status.
  RWPNG_UNRECOVERABLE = 99,
};

// A plain sentence for any status, for people rather than scripts: never
// null or empty, and "unknown status" for a code not in the table. The
// messages of a run say what happened in the program's own words; this
// says what it means for the file.
const char* status_text(int status);

#endif  // TONAQ_COMMON_STATUS_H_
