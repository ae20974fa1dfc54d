// SPDX-License-Identifier: MIT
#include "tonaq/batch_jobs.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tonaq/batch.h"

namespace tq {
namespace {

// Checks how the text of TONAQ_JOBS becomes a number of jobs, and how that number is cut down to
// the files and the descriptor limit. The text cases run in the test process from a table. The
// cases that change the affinity mask or a resource limit run in a forked child, which passes its
// answer back as an exit status.
struct JobsCase {
  const char* text;  // null: unset
  int jobs;          // -1: the usable CPUs
  bool valid;
};

void PrintTo(const JobsCase& c, std::ostream* os) {
  if (c.text) {
    *os << "TONAQ_JOBS=\"" << c.text << '"';
  } else {
    *os << "TONAQ_JOBS unset";
  }
}

class JobsSettingTest : public testing::TestWithParam<JobsCase> {};

TEST_P(JobsSettingTest, ReadsAWholeNumberOrCountsAsOne) {
  const JobsCase& c = GetParam();
  JobsSetting setting = read_jobs_setting(c.text);
  EXPECT_EQ(setting.jobs, c.jobs < 0 ? usable_cpus() : c.jobs);
  EXPECT_EQ(setting.valid, c.valid);
}

// The long row of nines stops growing at 999, the first value past the cap, so it cannot overflow
// and comes out as the cap.
INSTANTIATE_TEST_SUITE_P(
    Values, JobsSettingTest,
    testing::Values(JobsCase{nullptr, 1, true}, JobsCase{"", 1, true},
                    JobsCase{"1", 1, true}, JobsCase{"2", 2, true},
                    JobsCase{"15", 15, true}, JobsCase{"007", 7, true},
                    JobsCase{"0", -1, true}, JobsCase{"000", -1, true},
                    JobsCase{"256", kMaxBatchWorkers, true},
                    JobsCase{"257", kMaxBatchWorkers, true},
                    JobsCase{"99999999999999999999999", kMaxBatchWorkers, true},
                    JobsCase{"-1", 1, false}, JobsCase{"+2", 1, false},
                    JobsCase{" 2", 1, false}, JobsCase{"2 ", 1, false},
                    JobsCase{"2\n", 1, false}, JobsCase{"two", 1, false},
                    JobsCase{"1.5", 1, false}, JobsCase{"0x10", 1, false},
                    JobsCase{"4k", 1, false}, JobsCase{" ", 1, false}));

// Runs `body` in a forked child and returns its exit status, so that a
// limit set there stays there.
int in_child(const std::function<int()>& body) {
  // The child leaves through _exit, so it runs no exit handlers and does not flush output buffered
  // by the parent a second time. An exit status keeps 8 bits, so a body must return 0 to 255; -1
  // then stands for a child that failed to run or exit normally.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

TEST(BatchJobs, ZeroMeansTheCpusOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // With fewer than three CPUs, a mask of two would not be narrower than the one already in force.
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs 3 CPUs";
  int got = in_child([&all] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    }
    // 100 differs from the expected 2, so a refused mask fails the test.
    if (sched_setaffinity(0, sizeof two, &two) != 0) return 100;
    return read_jobs_setting("0").jobs;
  });
  EXPECT_EQ(got, 2);
}

// Each worker may need four descriptors at once, so a low limit on open
// files lowers the number of workers, down to one; then the files and
// the setting.
TEST(BatchJobs, WorkersFitTheFilesAndTheDescriptorLimit) {
  auto workers_at_limit = [](rlim_t open_files, int jobs, int files) {
    return in_child([=] {
      struct rlimit limit = {open_files, open_files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 100;
      return batch_workers(jobs, files);
    });
  };
  EXPECT_EQ(workers_at_limit(1024, 15, 120), 15);
  EXPECT_EQ(workers_at_limit(1024, 15, 3), 3);
  EXPECT_EQ(workers_at_limit(1024, 15, 0), 1);
  // (64 - 16) / 4 leaves room for 12 workers; a limit of 20 leaves room for 1, and a limit of 10
  // gives a negative room that is raised to 1.
  EXPECT_EQ(workers_at_limit(64, 15, 120), 12);
  EXPECT_EQ(workers_at_limit(20, 15, 120), 1);
  EXPECT_EQ(workers_at_limit(10, 15, 120), 1);
}

}  // namespace
}  // namespace tq
