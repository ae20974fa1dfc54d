/* SPDX-License-Identifier: MIT */
#include "neuquant32/cpu_features.h"

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define TONAQ_GLIBC_CPU_FEATURES 1
#endif
#endif

#if defined(TONAQ_GLIBC_CPU_FEATURES)

// glibc's x86_cpu_active (CPU_FEATURE_ACTIVE) with an unsigned shift: the
// header's own shifts a signed 1 by up to 31 places, and AVX512VL is bit
// 31 of its word.
static int active(unsigned int index) {
  const unsigned int word_bits = 8 * sizeof(unsigned int);
  const struct cpuid_feature* leaf = __x86_get_cpuid_feature_leaf(index / (word_bits * 4));
  unsigned int position = index % (word_bits * 4);
  return (leaf->active_array[position / word_bits] & (1u << position % word_bits)) != 0;
}

int nq_cpu_has_avx2(void) { return active(x86_cpu_AVX2); }

int nq_cpu_has_avx512(void) {
  return active(x86_cpu_AVX512F) && active(x86_cpu_AVX512BW) &&
         active(x86_cpu_AVX512VL) && active(x86_cpu_AVX512DQ);
}

#elif defined(__x86_64__)

int nq_cpu_has_avx2(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

int nq_cpu_has_avx512(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}

#else

int nq_cpu_has_avx2(void) { return 0; }
int nq_cpu_has_avx512(void) { return 0; }

#endif
