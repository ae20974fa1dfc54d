// SPDX-License-Identifier: MIT
// The child-process helpers themselves: a child that hangs is killed and
// fails the test instead of holding the whole run.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "test_env.h"

namespace {

// Outside the test body: the failure macros below may not use its locals.
testenv::Result hung;

void run_hanging_child() {
  testenv::RunOptions options;
  options.time_limit_seconds = 1;
  hung = testenv::run("/bin/sleep", {"60"}, options);
}

void run_hanging_unprivileged_child() {
  hung.exit_code = testenv::run_unprivileged(
                       [](std::string*) {
                         sleep(60);
                         return 0;
                       },
                       1)
                       .exit_code;
}

TEST(ChildTimeLimit, AHangingChildIsKilledAndFailsTheTest) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(run_hanging_child(), "was killed");
  EXPECT_EQ(hung.signal, SIGKILL);
  EXPECT_NONFATAL_FAILURE(run_hanging_unprivileged_child(), "was killed");
  EXPECT_EQ(hung.exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ChildTimeLimit, AChildThatEndsInTimeIsLeftAlone) {
  testenv::RunOptions options;
  options.time_limit_seconds = 5;
  testenv::Result r = testenv::run("/bin/sh", {"-c", "exit 3"}, options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
}

}  // namespace
