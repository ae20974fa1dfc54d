// SPDX-License-Identifier: MIT
// How many files tonaq-mt converts at once: TONAQ_JOBS, as the system
// allows it.
//
// The variable is read as ZSTD_NBTHREADS and XZ_DEFAULTS are, since the
// option string is fixed. Unset or empty, it means 1: one file after
// another. A whole number in decimal digits alone means that many at once,
// 0 the CPUs the process may run on (its affinity mask); both are capped
// at kMaxBatchWorkers. Anything else counts as 1 and is not valid (the
// entry says so in a warning).
#ifndef TONAQ_TONAQ_BATCH_JOBS_H_
#define TONAQ_TONAQ_BATCH_JOBS_H_

namespace tq {

struct JobsSetting {
  int jobs;    // 1 to kMaxBatchWorkers
  bool valid;  // false for a value that is not a whole number
};

// The setting from the variable's text (null when it is unset).
JobsSetting read_jobs_setting(const char* text);

// The CPUs this process may run on, at least 1.
int usable_cpus();

// The workers for `file_count` files at `jobs` at once: no more than there
// are files, nor than the descriptors the process may open allow (each
// file in flight holds up to four: its input, its output's folder, and
// the output file twice), and at least 1.
int batch_workers(int jobs, int file_count);

}  // namespace tq

#endif  // TONAQ_TONAQ_BATCH_JOBS_H_
