// SPDX-License-Identifier: MIT
#include "png_io/guard.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "png_io/libpng_setup.h"
#include "png_io/png_io.h"
#include "record_fixture.h"

namespace {

rwpngtest::TestRecord test_record;
rwpng_info& record = test_record.info;

// What the steps saw, kept in the test's frame: theirs may be abandoned.
struct Trace {
  png_structp png_ptr;
  bool fail_after_inner;
  jmp_buf outer_point;  // the recovery point the outer step found
  int armed_inside;
  bool inner_finished;
  bool point_restored;
  int armed_after_inner;
  bool reached_end;
};

void failing_step(rwpng_info*, void* arg) {
  png_error(static_cast<Trace*>(arg)->png_ptr, "inner");
}

void outer_step(rwpng_info* info, void* arg) {
  Trace* t = static_cast<Trace*>(arg);
  memcpy(t->outer_point, info->jmpbuf, sizeof(jmp_buf));
  t->armed_inside = info->jmpbuf_armed;
  t->inner_finished = rwpng_guard(info, failing_step, t);
  t->point_restored =
      memcmp(t->outer_point, info->jmpbuf, sizeof(jmp_buf)) == 0;
  t->armed_after_inner = info->jmpbuf_armed;
  if (t->fail_after_inner) png_error(t->png_ptr, "outer");
  t->reached_end = true;
}

// Runs `step` under a guard, with a reader in `t` for it to fail with:
// whether it finished, and its messages in `err`.
bool run_guarded(rwpng_step step, Trace* t, std::string* err) {
  t->png_ptr = rwpng_new_read_struct(&record);
  if (t->png_ptr == nullptr) {
    ADD_FAILURE() << "no memory for a reader";
    return false;
  }
  testing::internal::CaptureStderr();
  const bool finished = rwpng_guard(&record, step, t);
  *err = testing::internal::GetCapturedStderr();
  png_destroy_read_struct(&t->png_ptr, nullptr, nullptr);
  return finished;
}

TEST(Guard, AnErrorEndsTheStepWithItsLine) {
  Trace t{};
  std::string err;
  EXPECT_FALSE(run_guarded(failing_step, &t, &err));
  EXPECT_EQ(err, "rwpng libpng error: inner\n");
  EXPECT_EQ(record.jmpbuf_armed, 0);
}

// A step may run a guarded step of its own (the check of a profile inside a
// read does): the inner guard puts back the recovery point it replaced, so
// a later error of the outer step comes back to the outer guard.
TEST(Guard, ANestedGuardPutsBackTheRecoveryPointItReplaced) {
  for (bool fail_after_inner : {false, true}) {
    SCOPED_TRACE(fail_after_inner ? "the outer step fails after it"
                                  : "the outer step ends");
    Trace t{};
    t.fail_after_inner = fail_after_inner;
    std::string err;
    const bool finished = run_guarded(outer_step, &t, &err);
    EXPECT_EQ(t.armed_inside, 1);
    EXPECT_FALSE(t.inner_finished);
    EXPECT_TRUE(t.point_restored);
    EXPECT_EQ(t.armed_after_inner, 1);
    EXPECT_EQ(finished, !fail_after_inner);
    EXPECT_EQ(t.reached_end, !fail_after_inner);
    EXPECT_EQ(record.jmpbuf_armed, 0);
    EXPECT_EQ(err,
              fail_after_inner
                  ? "rwpng libpng error: inner\nrwpng libpng error: outer\n"
                  : "rwpng libpng error: inner\n");
  }
}

}  // namespace
