// SPDX-License-Identifier: MIT
#include "tonaq/batch.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tq {

namespace {

// The batch's shared state: which file starts next, whose turn it is, and
// whether a file ended the batch. Every change is made under the mutex and
// announced to every waiting worker.
class Schedule {
 public:
  Schedule(int file_count, const bool* waits)
      : file_count_(file_count), waits_(waits) {}

  // A worker's life: take files in order and finish each at its turn,
  // until no file is left or the batch has ended.
  void work(BatchWorker* worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return ended_ || may_start_next(); });
      if (ended_ || next_start_ == file_count_) return;
      const int file = next_start_++;
      lock.unlock();
      worker->convert(file);
      lock.lock();
      changed_.wait(lock, [this, file] { return ended_ || turn_ == file; });
      // Only an earlier file ends the batch: this one's turn never comes.
      if (ended_) {
        lock.unlock();
        worker->abandon(file);
        return;
      }
      lock.unlock();
      // Nobody else's turn can come meanwhile, so the file is finished
      // outside the lock while the others go on converting.
      const FileOutcome outcome = worker->finish(file);
      lock.lock();
      if (outcome.failed) ++result_.failures;
      if (outcome.end_status != 0) {
        ended_ = true;
        result_.end_status = outcome.end_status;
      }
      ++turn_;
      changed_.notify_all();
    }
  }

  BatchResult result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }

 private:
  // True when the next file may be handed out: there is none (the worker
  // then stops), it need not wait, or every earlier file is finished.
  bool may_start_next() const {
    return next_start_ == file_count_ || !waits_ || !waits_[next_start_] ||
           turn_ == next_start_;
  }

  const int file_count_;
  const bool* const waits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_start_ = 0;  // the next file to hand out
  int turn_ = 0;        // every file before it is finished
  bool ended_ = false;
  BatchResult result_ = {0, 0};
};

// Starts a thread for `worker`; false when the system refuses one (a
// process or memory limit). This is the one place where the program
// catches an exception: the thread library reports failure so.
bool start_worker(std::thread* thread, Schedule* schedule,
                  BatchWorker* worker) {
  try {
    *thread = std::thread([schedule, worker] { schedule->work(worker); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

BatchResult run_batch(int file_count, BatchWorker* const* workers,
                      int worker_count, const bool* waits) {
  Schedule schedule(file_count, waits);
  if (worker_count > kMaxBatchWorkers) worker_count = kMaxBatchWorkers;
  std::thread threads[kMaxBatchWorkers];
  int started = 0;
  for (int w = 1; w < worker_count; ++w) {
    if (!start_worker(&threads[started], &schedule, workers[w])) break;
    ++started;
  }
  schedule.work(workers[0]);
  for (int t = 0; t < started; ++t) threads[t].join();
  return schedule.result();
}

}  // namespace tq
