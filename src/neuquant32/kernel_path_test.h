// SPDX-License-Identifier: MIT
// The network's kernel paths as test parameters, for the tests that hold
// every kernel to the literal forms. Each test runs once per path, named
// by it (.../portable, .../avx2, .../avx512; .../wasm_simd in the page's
// module, whose tests run under Node); on a path this CPU or this
// build lacks, the test reports itself skipped and names the path, so a
// fault in a kernel that never ran here cannot pass for a tested one.
#ifndef TONAQ_NEUQUANT32_KERNEL_PATH_TEST_H_
#define TONAQ_NEUQUANT32_KERNEL_PATH_TEST_H_

#include <gtest/gtest.h>

#include <string>

#include "network_fixture.h"
#include "neuquant32/neuquant32.h"

namespace nq {

// The paths of this build's target: WebAssembly has the portable and the
// SIMD one, every other target the portable and the x86-64 ones.
inline constexpr int kEveryKernelPath[] = {
#ifdef __wasm__
    NEUQUANT_KERNEL_PORTABLE,
    NEUQUANT_KERNEL_WASM_SIMD,
#else
    NEUQUANT_KERNEL_PORTABLE,
    NEUQUANT_KERNEL_AVX2,
    NEUQUANT_KERNEL_AVX512,
#endif
};

// Selects the parameter's kernel for the test on the unit tests' network,
// or skips the test, and puts back the kernel chosen before it when the
// test ends.
class KernelPath : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    original_ = neuquant_selected_kernel(&nqtest::network());
    if (neuquant_select_kernel(&nqtest::network(), GetParam()) != 0)
      GTEST_SKIP() << "the " << neuquant_kernel_name(GetParam())
                   << " kernel path cannot run here (this CPU or this build lacks it), "
                      "so its differential tests did not run";
  }
  void TearDown() override {
    neuquant_select_kernel(&nqtest::network(), original_);
  }
  int kernel() const { return GetParam(); }

 private:
  int original_ = 0;
};

inline std::string kernel_path_test_name(const testing::TestParamInfo<int>& info) {
  return neuquant_kernel_name(info.param);
}

}  // namespace nq

// Runs every TEST_P of `fixture` (KernelPath or a class derived from it)
// once per kernel path.
#define TONAQ_FOR_EVERY_KERNEL_PATH(fixture)                                     \
  INSTANTIATE_TEST_SUITE_P(Paths, fixture, testing::ValuesIn(nq::kEveryKernelPath), \
                           nq::kernel_path_test_name)

#endif  // TONAQ_NEUQUANT32_KERNEL_PATH_TEST_H_
