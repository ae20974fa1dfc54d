// SPDX-License-Identifier: MIT
// The file operands of one command line converted several at once, with
// the result of one after another: the batch's pool (batch.h) over the
// run's steps (run.h), one context per worker, reused for its files.
//
// A worker runs a file's steps up to the naming of its output, the file's
// messages held in its context. At the file's turn it makes the existence
// refusal again, as one after another makes it at the start of the file,
// when every earlier file has its name: a name that an earlier file has
// taken since refuses this one, with exactly the messages of that refusal,
// whatever its conversion printed. Otherwise the output takes its name.
// Then the messages are printed whole. Which files wait for every earlier
// one: batch_plan.h.
#ifndef TONAQ_TONAQ_FILE_BATCH_H_
#define TONAQ_TONAQ_FILE_BATCH_H_

#include "tonaq/batch.h"
#include "tonaq/entry.h"

namespace tq {

struct Context;

// For tests: called on the worker's thread with the context that is about
// to convert `file`, before its first step (to make an allocation fail).
struct FileBatchHooks {
  void (*before_file)(Context* ctx, int file, void* user);
  void* user;
};

// The entry's ParallelFiles: converts files[0 .. count - 1] with up to
// `jobs` at once (fewer where batch_workers says so). False, with nothing
// done, when the batch cannot be set up (no memory for its contexts or its
// plan).
bool convert_files_at_once(const RunSettings& settings, char* const* files,
                           int count, int jobs, BatchResult* result);
// The same with `hooks` (may be null).
bool convert_files_at_once(const RunSettings& settings, char* const* files,
                           int count, int jobs, BatchResult* result,
                           const FileBatchHooks* hooks);

}  // namespace tq

#endif  // TONAQ_TONAQ_FILE_BATCH_H_
