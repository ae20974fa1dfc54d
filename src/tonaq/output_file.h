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
// Everything happens relative to the output's directory, opened once when
// the file begins: the output lands, or fails cleanly, in that directory
// even when it is moved or replaced meanwhile, and the cleanup always finds
// its file. Temporary names are random (getrandom), so names planted by
// someone who can write the directory cannot block an output.
//
// The new file is private (0600) until complete and then takes its final
// mode in one step on its descriptor: the usual mode of a new file (0666
// less the umask), or when replacing (with `replace`) an existing regular
// file, that file's permission bits (the group's only when its group is
// kept too) after its owner and group where the process may set them. A
// replaced file in a sticky directory that belongs to neither the caller
// nor the directory's owner passes on nothing: the new file is the
// caller's, with the new-file mode. A mode that cannot be set fails the
// file (OUTPUT_MODE_FAILED), except on a file system that keeps no modes.
// A replacing file reaches the disk (fsync) before it takes the name; the
// replacing step is a rename, the only moment an unnamed file has a
// temporary name too. A new name needs no fsync. One output is open at a
// time.
//
// Where hard links are refused, a new name is taken by testing that it is
// free and renaming, with a short window in which a name created meanwhile
// could be replaced. A directory that takes new names but lets none be
// replaced or removed (append-only) refuses `replace` and the named
// temporary file at the start (EPERM), before anything is made.
#ifndef TONAQ_TONAQ_OUTPUT_FILE_H_
#define TONAQ_TONAQ_OUTPUT_FILE_H_

#include <cstdio>

namespace tq {

// True when something (a file, a directory, a dangling link) has this name;
// readability plays no part.
bool output_exists(const char* name);

// Creates the file for `final_name` and returns it open for writing in
// binary mode, or null (errno set) when it cannot be created; `replace` as
// for output_commit.
FILE* output_begin(const char* final_name, bool replace = false);

enum output_commit_result {
  OUTPUT_COMMITTED = 0,
  OUTPUT_WRITE_FAILED = -1,   // flush, close or fsync failed: not on disk
  OUTPUT_RENAME_FAILED = -2,  // the complete file could not take its name
  OUTPUT_MODE_FAILED = -3,    // its final mode (or the kept one) failed
};

// Flushes and closes the file from output_begin and gives it `final_name`;
// with `replace` false an existing `final_name` is never replaced
// (OUTPUT_RENAME_FAILED with errno EEXIST). On failure errno is set and
// nothing of the new file is left.
int output_commit(FILE* file, const char* final_name, bool replace);

// Closes the file from output_begin and removes it. Every path out of
// output_commit and this closes every descriptor output_begin opened.
void output_abandon(FILE* file);

// For tests: with `on`, files are made under a temporary name as where the
// file system refuses unnamed files.
void output_force_named_temp(bool on);

}  // namespace tq

#endif  // TONAQ_TONAQ_OUTPUT_FILE_H_
