// SPDX-License-Identifier: MIT
#include "tonaq/batch_jobs.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tonaq/batch.h"

namespace tq {

namespace {

// The descriptors of one file in flight, and those a process holds besides
// (the standard three, and a margin for what the libraries open).
const long kDescriptorsPerFile = 4;
const long kOtherDescriptors = 16;

int at_most_workers(long n) {
  return n > kMaxBatchWorkers ? kMaxBatchWorkers : static_cast<int>(n);
}

}  // namespace

JobsSetting read_jobs_setting(const char* text) {
  if (!text || !*text) return {1, true};
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return {1, false};
    // Digits past the cap only keep the value there.
    if (value <= kMaxBatchWorkers) value = value * 10 + (*p - '0');
  }
  if (value == 0) value = usable_cpus();
  return {at_most_workers(value), true};
}

int usable_cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    int count = CPU_COUNT(&cpus);
    if (count > 0) return count;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

int batch_workers(int jobs, int file_count) {
  long workers = jobs < file_count ? jobs : file_count;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    long room = (static_cast<long>(limit.rlim_cur) - kOtherDescriptors) /
                kDescriptorsPerFile;
    if (workers > room) workers = room;
  }
  return workers < 1 ? 1 : at_most_workers(workers);
}

}  // namespace tq
