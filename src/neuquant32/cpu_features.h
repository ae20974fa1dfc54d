// SPDX-License-Identifier: MIT
// Which wider instruction sets the network's kernels may use here: the CPU
// has them and the operating system saves their registers (for AVX-512 the
// opmask and ZMM state, as XCR0 shows). Where glibc offers its view of the
// CPU this is it, so glibc's feature mask (GLIBC_TUNABLES=
// glibc.cpu.hwcaps=-AVX512F,-AVX2) hides a set, which the tests use to
// force the slower paths; elsewhere the compiler's own check, which reads
// XCR0 too. C, because glibc's header is C.
#ifndef TONAQ_NEUQUANT32_CPU_FEATURES_H_
#define TONAQ_NEUQUANT32_CPU_FEATURES_H_

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when AVX2 may be used.
int nq_cpu_has_avx2(void);
// Non-zero when AVX-512 F, BW, VL and DQ may all be used.
int nq_cpu_has_avx512(void);

#ifdef __cplusplus
}
#endif

#endif  // TONAQ_NEUQUANT32_CPU_FEATURES_H_
