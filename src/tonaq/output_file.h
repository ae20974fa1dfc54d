// SPDX-License-Identifier: MIT
// Output files that have no name until they are complete.
//
// On Linux the output is created unnamed (O_TMPFILE) in its own directory
// and linked onto its name only once it is written, flushed and closed, so
// nothing at all is left when the process dies, even by SIGKILL. Where the
// file system refuses unnamed files, it is written under a hidden temporary
// name ".<base>.tonaq-XXXXXX" beside the output and renamed onto its name at
// the end; that name is removed on failure, exit() and the common signals
// that end a process (kFatalSignals; a signal ignored at start stays
// ignored). SIGKILL, a crash or a rarer signal (SIGPWR, real-time ones) can
// still leave it behind.
//
// The named temporary file is private (0600) until complete; it then takes
// the usual mode of a new file (0666 less the umask). Replacing (with
// `replace`) an existing regular file keeps its permission bits (the
// group's only when its group is kept too), and its owner and group where
// the process may set them, and reaches
// the disk (fsync) before it takes the name. The replacing step is a rename,
// the only moment an unnamed file has a temporary name too. A new name needs
// no fsync. One output is open at a time.
#ifndef TONAQ_TONAQ_OUTPUT_FILE_H_
#define TONAQ_TONAQ_OUTPUT_FILE_H_

#include <cstdio>

namespace tq {

// True when something (a file, a directory, a dangling link) has this name;
// readability plays no part.
bool output_exists(const char* name);

// Creates the file for `final_name` and returns it open for writing in
// binary mode, or null (errno set) when it cannot be created.
FILE* output_begin(const char* final_name);

enum output_commit_result {
  OUTPUT_COMMITTED = 0,
  OUTPUT_WRITE_FAILED = -1,   // flush, close or fsync failed: not on disk
  OUTPUT_RENAME_FAILED = -2,  // the complete file could not take its name
};

// Flushes and closes the file from output_begin and gives it `final_name`;
// with `replace` false an existing `final_name` is never replaced
// (OUTPUT_RENAME_FAILED with errno EEXIST). On failure errno is set and
// nothing of the new file is left.
int output_commit(FILE* file, const char* final_name, bool replace);

// Closes the file from output_begin and removes it.
void output_abandon(FILE* file);

// For tests: with `on`, files are made under a temporary name as where the
// file system refuses unnamed files.
void output_force_named_temp(bool on);

}  // namespace tq

#endif  // TONAQ_TONAQ_OUTPUT_FILE_H_
