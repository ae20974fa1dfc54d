#include "neuquant32/cpu_features.h"

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define TONAQ_GLIBC_CPU_FEATURES 1
#endif
#endif

#if defined(TONAQ_GLIBC_CPU_FEATURES)

int nq_cpu_has_avx2(void) { return CPU_FEATURE_ACTIVE(AVX2); }

int nq_cpu_has_avx512(void) {
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
         CPU_FEATURE_ACTIVE(AVX512VL) && CPU_FEATURE_ACTIVE(AVX512DQ);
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
