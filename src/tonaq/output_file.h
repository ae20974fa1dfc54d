// SPDX-License-Identifier: MIT
// Output files that have no name until they are complete.
//
// On Linux the output is created unnamed (O_TMPFILE) in its own directory
// and linked onto its name only once it is written, flushed and closed, so
// nothing at all is left when the process dies, even by SIGKILL. Where the
// file system refuses unnamed files, it is written under a hidden temporary
// name ".<base>.tonaq-XXXXXX" beside the output and renamed onto its name at
// the end; that name is removed on failure, and on exit() and the common
// fatal signals through the cleanup registry (cleanup_registry.h).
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
// nor the directory's owner passes on nothing: its mode was its planter's,
// so the new file is the caller's and private (0600). A mode that cannot be
// set fails the file (OUTPUT_MODE_FAILED), except on a file system that
// keeps no modes; an owner that cannot be kept fails it too
// (OUTPUT_OWNER_FAILED), except where the process may not give files away
// (EPERM: then it keeps the group where it may) or the file system keeps no
// owners. A replacing file reaches the disk (fsync) before it takes the
// name; the replacing step is a rename, the only moment an unnamed file has
// a temporary name too. A new name needs no fsync.
//
// Where hard links are refused, a new name is taken by testing that it is
// free and renaming, with a short window in which a name created meanwhile
// could be replaced. A directory that takes new names but lets none be
// replaced or removed (append-only) refuses `replace` and the named
// temporary file at the start (EPERM), before anything is made.
//
// Each OutputFile holds one output at a time, used by one thread at a time;
// any number of them may be in flight at once, on any threads, up to the
// registry's kCleanupSlots with a temporary name (beyond that, begin fails
// with EMFILE).
#ifndef TONAQ_TONAQ_OUTPUT_FILE_H_
#define TONAQ_TONAQ_OUTPUT_FILE_H_

#include <sys/types.h>

#include <climits>
#include <cstdio>

#include "tonaq/cleanup_registry.h"

namespace tq {

// True when something (a file, a directory, a dangling link) has this name;
// readability plays no part.
bool output_exists(const char* name);

// Flushes `file`: 0, or the errno of the failure, EIO for a write that
// failed earlier without one.
int flush_stream(FILE* file);

enum output_commit_result {
  OUTPUT_COMMITTED = 0,
  OUTPUT_WRITE_FAILED = -1,   // flush, close or fsync failed: not on disk
  OUTPUT_RENAME_FAILED = -2,  // the complete file could not take its name
  OUTPUT_MODE_FAILED = -3,    // its final mode (or the kept one) failed
  OUTPUT_OWNER_FAILED = -4,   // the replaced file's owner could not be kept
};

class OutputFile {
 public:
  OutputFile() = default;
  // Abandons a file still open.
  ~OutputFile() { abandon(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // For tests: with `on`, files are made under a temporary name as where
  // the file system refuses unnamed files.
  void force_named_temp(bool on) { force_named_temp_ = on; }

  // Creates the file for `final_name` and returns it open for writing in
  // binary mode (also stream()), or null (errno set) when it cannot be
  // created. With `replace`, commit replaces an existing `final_name`;
  // without, it never does. A file still open is abandoned first.
  FILE* begin(const char* final_name, bool replace = false);

  // The stream from begin until commit or abandon, else null.
  FILE* stream() const { return stream_; }

  // Flushes and closes the stream and gives the file its name: an
  // output_commit_result. Without `replace` an existing name is never
  // replaced (OUTPUT_RENAME_FAILED with errno EEXIST). On failure errno is
  // set and nothing of the new file is left.
  int commit();

  // Closes the stream and removes the file; nothing to do without one.
  // Every path out of commit and this closes every descriptor begin opened.
  void abandon();

  // After commit or abandon: the hidden temporary name beside the output
  // that could not be removed, even when tried twice (after a successful
  // commit a second name of the complete output, else the temporary file),
  // or null; leftover_error() is the errno of the last try.
  const char* leftover_name() const {
    return leftover_error_ != 0 ? temp_name_ : nullptr;
  }
  int leftover_error() const { return leftover_error_; }

 private:
  bool open_dir(const char* final_name);
  bool dir_is_append_only() const;
  FILE* begin_in_dir();
  FILE* begin_named();
  FILE* begin_unnamed(int fd);
  bool name_exists(const char* name) const;
  void make_temp_name();
  template <typename Make>
  int make_named_temp(Make make);
  void remove_temp_held();
  void give_back_unnamed();
  int rename_no_replace(bool* linked);
  int take_name_held();
  bool planted_by_another_user(uid_t owner) const;
  int prepare_final(int fd, bool replacing);
  int commit_named();
  int link_unnamed(const char* name) const;
  int replace_with_unnamed();
  int commit_unnamed();
  void close_descriptors();

  bool force_named_temp_ = false;
  bool replace_ = false;
  int dir_fd_ = -1;      // the output's directory, from begin to the end
  int unnamed_fd_ = -1;  // the unnamed file, kept open for its link
  FILE* stream_ = nullptr;
  unsigned new_file_mode_ = 0644;  // 0666 less the umask at begin
  // The output's name within its directory, and the temporary name when
  // one exists (temp_named_) or is left over.
  char base_[NAME_MAX + 1] = {};
  char temp_name_[NAME_MAX + 1] = {};
  bool temp_named_ = false;
  int leftover_error_ = 0;
  CleanupSlot cleanup_;  // claimed where a temporary name may be made
};

}  // namespace tq

#endif  // TONAQ_TONAQ_OUTPUT_FILE_H_
