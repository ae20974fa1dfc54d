// SPDX-License-Identifier: MIT
// The temporary names that a fatal signal or exit() removes: the one piece
// of the output files' state that is process-wide.
//
// An output file that may make a hidden temporary name holds a CleanupSlot,
// claimed before anything is made; any number of files, on any threads,
// hold slots at once, up to kCleanupSlots. The file changes its name only
// while it holds the slot (hold .. give_back), with the fatal signals held
// off on its thread, and gives it back naming what now exists. A caught
// fatal signal (SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU or SIGXFSZ, unless it was
// ignored when the first slot was claimed) or exit() then removes every
// name given back, relative to its
// directory's descriptor, each file closed first (a FUSE file system keeps
// a removed file that is still open under a hidden name of its own), and
// the signal ends the process as it would have. A slot held by another
// thread at that moment is waited for, a second at most, and from then on
// every other thread that holds a slot stops there until the process ends,
// so that no name is made or changed behind the cleanup. SIGKILL, a crash
// or a rarer signal leave the names behind.
#ifndef TONAQ_TONAQ_CLEANUP_REGISTRY_H_
#define TONAQ_TONAQ_CLEANUP_REGISTRY_H_

#include <csignal>

namespace tq {

// How many temporary names may exist at once in one process.
const int kCleanupSlots = 256;

struct CleanupEntry;

class CleanupSlot {
 public:
  CleanupSlot() = default;
  ~CleanupSlot() { release(); }
  CleanupSlot(const CleanupSlot&) = delete;
  CleanupSlot& operator=(const CleanupSlot&) = delete;

  // Takes a free slot, installing the handlers the first time; false with
  // errno EMFILE when all kCleanupSlots are taken. A slot claimed already
  // is kept.
  bool claim();
  // Gives the slot up; a name it still holds is forgotten, not removed.
  void release();
  bool claimed() const { return entry_ != nullptr; }

  // Holds off the fatal signals on this thread and takes the slot from the
  // cleanup, so that its name may be made, renamed or removed; on a claimed
  // slot, and never while this thread holds another.
  void hold();
  // Gives the slot back to the cleanup, naming `name` (a copy is kept) in
  // the directory `dir_fd`, which must stay open until the next hold, with
  // the file open as `fd` or -1; or, with `name` null, nothing.
  void give_back(int dir_fd, const char* name, int fd);

 private:
  CleanupEntry* entry_ = nullptr;
  sigset_t mask_before_hold_;
};

}  // namespace tq

#endif  // TONAQ_TONAQ_CLEANUP_REGISTRY_H_
