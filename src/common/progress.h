// SPDX-License-Identifier: MIT
// How far a conversion has come, for a caller that shows it (the page).
//
// A conversion goes through three phases in this order: reading, learning
// (only when the network is trained) and mapping-and-writing. Within a
// phase the fraction starts at 0, never falls and ends at 1; learning
// reports after every hundredth of its samples (between the training
// kernel's spans, so the kernels themselves never look), mapping after
// every hundredth of its rows, frames included. The report changes
// nothing of what the conversion prints or writes.
//
// All zero, as in a new context, reports nowhere.
#ifndef TONAQ_COMMON_PROGRESS_H_
#define TONAQ_COMMON_PROGRESS_H_

#include <cstdint>

namespace tq {

enum progress_phase {
  PROGRESS_READING = 0,
  PROGRESS_LEARNING = 1,
  PROGRESS_MAPPING = 2,  // mapping the rows and writing them
};

using progress_function = void (*)(void* user, int phase, double fraction);

struct Progress {
  progress_function report = nullptr;
  void* user = nullptr;

  void tell(int phase, double fraction) const {
    if (report) report(user, phase, fraction);
  }
};

// A phase of `total` steps told as it goes: 0 at start, then whenever
// another hundredth of the steps is done, and 1 at finish.
class ProgressSteps {
 public:
  ProgressSteps(const Progress& progress, int phase, uint64_t total)
      : progress_(progress), phase_(phase), total_(total) {
    progress_.tell(phase_, 0.0);
  }
  void advance(uint64_t steps) {
    done_ += steps;
    if (done_ < next_ || done_ >= total_) return;
    progress_.tell(phase_,
                   static_cast<double>(done_) / static_cast<double>(total_));
    // The next hundredth: the least step count at or above it.
    uint64_t hundredths = done_ * 100 / total_ + 1;
    next_ = (hundredths * total_ + 99) / 100;
  }
  void finish() const { progress_.tell(phase_, 1.0); }

 private:
  const Progress& progress_;
  int phase_;
  uint64_t total_;
  uint64_t done_ = 0;
  uint64_t next_ = 0;
};

}  // namespace tq

#endif  // TONAQ_COMMON_PROGRESS_H_
