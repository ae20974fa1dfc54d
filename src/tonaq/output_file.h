// Atomic output files.
//
// A named output is first written to a new temporary file in the output's own
// directory (unique name, created exclusively, mode 0666 less the umask) and
// renamed onto its name only once it is complete, flushed and closed. Until
// then the temporary file is registered so that a failure, exit() or a fatal
// SIGINT, SIGTERM, SIGHUP or SIGXFSZ (a write past the file-size limit)
// removes it. The temporary file is named ".<base>.tonaq-XXXXXX" beside the
// output. One output is open at a time.
#ifndef TONAQ_TONAQ_OUTPUT_FILE_H_
#define TONAQ_TONAQ_OUTPUT_FILE_H_

#include <cstdio>

namespace tq {

// True when something (a file, a directory, a dangling link) has this name;
// readability plays no part.
bool output_exists(const char* name);

// Creates the temporary file for `final_name` and returns it open for
// writing in binary mode, or null (errno set) when it cannot be created.
FILE* output_begin(const char* final_name);

enum output_commit_result {
  OUTPUT_COMMITTED = 0,
  OUTPUT_WRITE_FAILED = -1,   // flush or close failed: the data is not on disk
  OUTPUT_RENAME_FAILED = -2,  // the complete file could not take its name
};

// Flushes and closes the file from output_begin and renames it onto
// `final_name`; with `replace` false an existing `final_name` is never
// replaced (OUTPUT_RENAME_FAILED with errno EEXIST). On failure errno is
// set and the temporary file is removed.
int output_commit(FILE* file, const char* final_name, bool replace);

// Closes the file from output_begin and removes it.
void output_abandon(FILE* file);

}  // namespace tq

#endif  // TONAQ_TONAQ_OUTPUT_FILE_H_
