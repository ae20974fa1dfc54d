// SPDX-License-Identifier: MIT
#include "tonaq/batch.h"

#include <pthread.h>

namespace tq {

namespace {

// Holds a mutex for the scope, as std::lock_guard would; the programs use
// POSIX threads directly, so that they load no C++ runtime library (a
// third of the start-up of a small file) and a thread that cannot start is
// an error code, not an exception.
class Locked {
 public:
  explicit Locked(pthread_mutex_t* mutex) : mutex_(mutex) {
    pthread_mutex_lock(mutex_);
  }
  ~Locked() { pthread_mutex_unlock(mutex_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  void unlock() { pthread_mutex_unlock(mutex_); }
  void lock() { pthread_mutex_lock(mutex_); }

 private:
  pthread_mutex_t* mutex_;
};

// The batch's shared state: which file starts next, whose turn it is, and
// whether a file ended the batch. Every change is made under the mutex and
// announced to every waiting worker.
class Schedule {
 public:
  Schedule(int file_count, const bool* waits)
      : file_count_(file_count), waits_(waits) {}
  ~Schedule() {
    pthread_cond_destroy(&changed_);
    pthread_mutex_destroy(&mutex_);
  }
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // A worker's life: take files in order and finish each at its turn,
  // until no file is left or the batch has ended.
  void work(BatchWorker* worker) {
    Locked lock(&mutex_);
    for (;;) {
      while (!ended_ && !may_start_next()) wait();
      if (ended_ || next_start_ == file_count_) return;
      const int file = next_start_++;
      lock.unlock();
      worker->convert(file);
      lock.lock();
      while (!ended_ && turn_ != file) wait();
      // Only an earlier file ends the batch: this one's turn never comes.
      if (ended_) {
        lock.unlock();
        worker->abandon(file);
        lock.lock();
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
      pthread_cond_broadcast(&changed_);
    }
  }

  BatchResult result() {
    Locked lock(&mutex_);
    return result_;
  }

 private:
  void wait() { pthread_cond_wait(&changed_, &mutex_); }

  // True when the next file may be handed out: there is none (the worker
  // then stops), it need not wait, or every earlier file is finished.
  bool may_start_next() const {
    return next_start_ == file_count_ || !waits_ || !waits_[next_start_] ||
           turn_ == next_start_;
  }

  const int file_count_;
  const bool* const waits_;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
  int next_start_ = 0;  // the next file to hand out
  int turn_ = 0;        // every file before it is finished
  bool ended_ = false;
  BatchResult result_ = {0, 0};
};

struct ThreadStart {
  Schedule* schedule;
  BatchWorker* worker;
};

void* run_worker(void* start) {
  const ThreadStart* s = static_cast<const ThreadStart*>(start);
  s->schedule->work(s->worker);
  return nullptr;
}

}  // namespace

BatchResult run_batch(int file_count, BatchWorker* const* workers,
                      int worker_count, const bool* waits) {
  Schedule schedule(file_count, waits);
  if (worker_count > kMaxBatchWorkers) worker_count = kMaxBatchWorkers;
  pthread_t threads[kMaxBatchWorkers];
  ThreadStart starts[kMaxBatchWorkers];
  int started = 0;
  for (int w = 1; w < worker_count; ++w) {
    starts[started] = {&schedule, workers[w]};
    // A thread the system refuses (a process or memory limit) leaves its
    // share to the others.
    if (pthread_create(&threads[started], nullptr, run_worker,
                       &starts[started]) != 0)
      break;
    ++started;
  }
  schedule.work(workers[0]);
  for (int t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
  return schedule.result();
}

}  // namespace tq
