// SPDX-License-Identifier: MIT
// A progress hook for the tests that keeps every report.
#ifndef TONAQ_TEST_PROGRESS_LOG_H_
#define TONAQ_TEST_PROGRESS_LOG_H_

#include <vector>

#include "common/progress.h"

namespace testctx {

struct ProgressReport {
  int phase;
  double fraction;
};

class ProgressLog {
 public:
  // The hook that fills this log.
  tq::Progress hook() { return tq::Progress{keep, this}; }
  std::vector<ProgressReport> reports;

 private:
  static void keep(void* user, int phase, double fraction) {
    static_cast<ProgressLog*>(user)->reports.push_back({phase, fraction});
  }
};

}  // namespace testctx

#endif  // TONAQ_TEST_PROGRESS_LOG_H_
