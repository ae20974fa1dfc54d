// SPDX-License-Identifier: MIT
#include "tonaq/cleanup_registry.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tq {

namespace {

// An entry's life: free, then claimed by one file, which holds it (busy)
// while it changes its name and gives it back named or not; the cleanup
// takes a named one (cleaning) and leaves it claimed, its name gone.
enum EntryState : int { kFree, kClaimed, kBusy, kNamed, kCleaning };

}  // namespace

// Only the owner writes the fields, and only while the entry is busy; the
// cleanup reads them only after taking a named entry. The state orders the
// two, on two threads or in a signal handler; every access to it is
// sequentially consistent, so that the cleanup's start and an owner's hold
// each see the other (see hold).
struct CleanupEntry {
  std::atomic<int> state{kFree};
  int dir_fd = -1;
  int fd = -1;
  char name[NAME_MAX + 1];
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler reads the entries");

CleanupEntry entries[kCleanupSlots];

// Set once the cleanup begins: the process is ending, and no other thread
// may make or change a name any more. The thread that cleans (exit()'s)
// goes on, and finds its names gone.
std::atomic<bool> ending{false};
thread_local bool cleaning_here = false;

// The signals that commonly end a process and can be caught.
const int kFatalSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE,
                             SIGTERM,   SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

sigset_t fatal_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kFatalSignals) sigaddset(&set, sig);
  return set;
}

// Waits a millisecond; async-signal-safe.
void pause_briefly() { poll(nullptr, 0, 1); }

// How long the cleanup waits, in all, for entries other threads hold.
const int kMaxWaits = 1000;

// Closes the file first, so that no file system has to keep it open under
// another name, then removes the name. The descriptor becomes one on
// /dev/null rather than free: another thread may still write through it
// before the process ends, and must not reach a file that reuses it.
void remove_entry(CleanupEntry* entry, int* null_fd) {
  if (entry->fd >= 0) {
    if (*null_fd == -1) *null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (*null_fd < 0 || dup2(*null_fd, entry->fd) < 0) close(entry->fd);
  }
  unlinkat(entry->dir_fd, entry->name, 0);
}

// Removes every name given back; async-signal-safe. Each entry is taken
// once (the CAS), even by two threads cleaning at once, and each cleaner
// waits for the entries others hold, so that none ends the process while a
// name is still being removed.
void remove_all_names() {
  cleaning_here = true;
  ending.store(true);
  int null_fd = -1;
  int waits = 0;
  for (CleanupEntry& entry : entries) {
    for (;; ++waits) {
      int state = entry.state.load();
      if (state == kNamed) {
        if (!entry.state.compare_exchange_strong(state, kCleaning)) continue;
        remove_entry(&entry, &null_fd);
        entry.state.store(kClaimed);
        break;
      }
      if ((state != kBusy && state != kCleaning) || waits >= kMaxWaits) break;
      pause_briefly();
    }
  }
  if (null_fd >= 0) close(null_fd);
}

// The process ends from another thread: a fatal signal's handler, which
// ends it by the signal, or exit().
[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

void on_fatal_signal(int sig) {
  remove_all_names();
  signal(sig, SIG_DFL);
  raise(sig);  // delivered once the handler returns: the default action
}

void install_cleanup() {
  atexit(remove_all_names);
  for (int sig : kFatalSignals) {
    struct sigaction previous;
    if (sigaction(sig, nullptr, &previous) != 0) continue;
    // A signal the caller chose to ignore (nohup, say) stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    // No second fatal signal interrupts the cleanup on this thread.
    action.sa_mask = fatal_signals();
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

bool CleanupSlot::claim() {
  // pthread_once rather than a static's guard, which would need the C++
  // runtime library.
  static pthread_once_t installed = PTHREAD_ONCE_INIT;
  pthread_once(&installed, install_cleanup);
  if (entry_) return true;
  for (CleanupEntry& entry : entries) {
    int free = kFree;
    if (entry.state.compare_exchange_strong(free, kClaimed,
                                            std::memory_order_acquire)) {
      entry_ = &entry;
      return true;
    }
  }
  errno = EMFILE;
  return false;
}

void CleanupSlot::release() {
  if (!entry_) return;
  hold();
  entry_->state.store(kFree, std::memory_order_release);
  pthread_sigmask(SIG_SETMASK, &mask_before_hold_, nullptr);
  entry_ = nullptr;
}

void CleanupSlot::hold() {
  sigset_t fatal = fatal_signals();
  pthread_sigmask(SIG_BLOCK, &fatal, &mask_before_hold_);
  for (;;) {
    int state = entry_->state.load();
    if (state == kCleaning) {
      if (!cleaning_here) wait_for_the_end();
      pause_briefly();
    } else if (entry_->state.compare_exchange_weak(state, kBusy)) {
      // Taken before the cleanup came here, which then waits for it, or
      // after it began: both see the other (sequentially consistent).
      if (!ending.load() || cleaning_here) return;
      entry_->state.store(state);  // for the cleanup, as it was
      wait_for_the_end();
    }
  }
}

void CleanupSlot::give_back(int dir_fd, const char* name, int fd) {
  int state = kClaimed;
  if (name) {
    entry_->dir_fd = dir_fd;
    entry_->fd = fd;
    size_t length = strnlen(name, NAME_MAX);
    memcpy(entry_->name, name, length);
    entry_->name[length] = '\0';
    state = kNamed;
  }
  entry_->state.store(state, std::memory_order_release);
  pthread_sigmask(SIG_SETMASK, &mask_before_hold_, nullptr);
}

}  // namespace tq
