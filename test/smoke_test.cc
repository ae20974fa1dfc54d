#include <gtest/gtest.h>

#include "test_env.h"

// The programs start and the harness reads their exit status.
TEST(Smoke, ProgramsStart) {
  testenv::Result r = testenv::run(testenv::tonaq_bin(), {"-V"});
  EXPECT_GE(r.exit_code, 0);
}
