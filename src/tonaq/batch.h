// SPDX-License-Identifier: MIT
// A batch of files converted by several workers at once, with the result
// of converting them one after another.
//
// The files are numbered from 0 in command-line order. Each worker, a
// thread with its own BatchWorker (and so its own context), takes the next
// file in that order, converts it as far as it goes without giving its
// output a name (convert), and then waits for the file's turn: the moment
// every earlier file is finished. At its turn the worker finishes the file
// (its output takes its name, its messages are printed) and only then takes
// another. So:
// - outputs take their names, and the files' messages are printed, in
//   command-line order, the messages of each file whole and at once;
// - at most as many files as there are workers are started and not yet
//   finished, a converted file waiting for its turn included;
// - a file marked as waiting starts only once every earlier file is
//   finished, and every later file starts after it;
// - when the finish of a file ends the batch (where the command line ends
//   the process), no later file is finished: those in flight are abandoned
//   (what they made removed, their messages dropped but for a hidden name
//   the removal leaves) and no other starts;
// - a failed file is counted and stops nothing.
#ifndef TONAQ_TONAQ_BATCH_H_
#define TONAQ_TONAQ_BATCH_H_

namespace tq {

// The most workers a batch has, so that every file in flight can hold a
// temporary name and the descriptors of its input and output at once.
inline constexpr int kMaxBatchWorkers = 256;

// How a file ended at its turn.
struct FileOutcome {
  bool failed;     // counts as a failed file
  int end_status;  // non-zero: the batch ends here, with this exit status
};

// One worker's part of the batch; every call comes from the worker's own
// thread, one file at a time.
class BatchWorker {
 public:
  // Converts `file` up to the naming of its output, its messages held.
  // Earlier files may still be converting meanwhile.
  virtual void convert(int file) = 0;
  // The file's turn: every earlier file is finished. Gives the output its
  // name, prints the messages, and tells how the file ended.
  virtual FileOutcome finish(int file) = 0;
  // The batch ended before the file's turn: removes what it made and
  // prints nothing but a warning for a hidden name that removal leaves.
  virtual void abandon(int file) = 0;

 protected:
  // A worker is made and given back by its owner, never through this
  // interface.
  ~BatchWorker() = default;
};

struct BatchResult {
  int failures;    // failed files among those finished
  int end_status;  // the end_status of the file that ended the batch, or 0
};

// Converts the files 0 .. file_count - 1 with `worker_count` workers (1 to
// kMaxBatchWorkers): workers[0] on the calling thread, every other on a
// POSIX thread of its own (not OpenMP's, whose runtime ThreadSanitizer
// cannot see into), all joined before it returns. waits[i] (waits may be
// null: none waits) marks a file that waits for every earlier one. A
// worker whose thread cannot be started leaves its share to the others.
BatchResult run_batch(int file_count, BatchWorker* const* workers,
                      int worker_count, const bool* waits);

}  // namespace tq

#endif  // TONAQ_TONAQ_BATCH_H_
