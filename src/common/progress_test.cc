// SPDX-License-Identifier: MIT
#include "common/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "progress_log.h"

namespace tq {
namespace {

// Every step count, small and large: 0 first and 1 last, never falling,
// and never more than a hundredth of the steps without a report.
TEST(ProgressSteps, ReportsEveryHundredthFromZeroToOne) {
  for (uint64_t total : {uint64_t{1}, uint64_t{3}, uint64_t{99}, uint64_t{100},
                         uint64_t{101}, uint64_t{1000}, uint64_t{12345}}) {
    SCOPED_TRACE(total);
    testctx::ProgressLog log;
    const std::vector<testctx::ProgressReport>& reports = log.reports;
    Progress progress = log.hook();
    ProgressSteps steps(progress, PROGRESS_MAPPING, total);
    uint64_t done = 0, reported_at = 0;
    for (uint64_t k = 0; k < total; ++k) {
      size_t before = reports.size();
      steps.advance(1);
      ++done;
      if (reports.size() > before) reported_at = done;
      ASSERT_LE(done - reported_at, (total + 99) / 100) << "after " << done;
    }
    steps.finish();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().fraction, 0.0);
    EXPECT_EQ(reports.back().fraction, 1.0);
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].phase, PROGRESS_MAPPING);
      if (i > 0) {
        EXPECT_GE(reports[i].fraction, reports[i - 1].fraction);
      }
    }
    // At most about a hundred reports, whatever the count.
    EXPECT_LE(reports.size(), 103u);
  }
}

}  // namespace
}  // namespace tq
