# SPDX-License-Identifier: MIT
# The tests that hold every kernel path to the literal forms, built for the
# page's target and run under Node (scripts/web tests, which
# scripts/check-web runs), so that the module's own kernels, the
# WebAssembly SIMD ones among them, are tested as the page runs them; and
# the run's stages timed apart for that target (bench/web-speed), and the
# network's kernel benchmarks (build/tonaq_bench natively).
# GoogleTest is compiled from Debian's source package, googletest; Google
# Benchmark comes built for the target from TONAQ_WEB_BENCHMARK_DIR.
set(TONAQ_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest's sources, compiled for the module's target")
if(NOT EXISTS ${TONAQ_GTEST_SOURCE_DIR}/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest's sources not found in ${TONAQ_GTEST_SOURCE_DIR}"
                      " (Debian package googletest)")
endif()
add_library(web_gtest STATIC ${TONAQ_GTEST_SOURCE_DIR}/src/gtest-all.cc
                             ${TONAQ_GTEST_SOURCE_DIR}/src/gtest_main.cc)
target_include_directories(web_gtest SYSTEM PUBLIC ${TONAQ_GTEST_SOURCE_DIR}/include)
target_include_directories(web_gtest PRIVATE ${TONAQ_GTEST_SOURCE_DIR})
# One thread in the module.
target_compile_definitions(web_gtest PUBLIC GTEST_HAS_PTHREAD=0)

# A program for Node: the exit status is main's, and memory grows as the
# tests and the photographs need. The module is compiled synchronously, as
# this Emscripten's asynchronous loader would fetch it by URL, which
# Node's fetch refuses for a file.
set(tonaq_node_options -sENVIRONMENT=node -sEXIT_RUNTIME=1 -sALLOW_MEMORY_GROWTH=1
    -sMAXIMUM_MEMORY=4GB -sWASM_ASYNC_COMPILATION=0)

add_executable(tonaq_kernel_tests
  src/neuquant32/neuquant32_kernels_test.cc
  src/tonaq/palette_kernels_test.cc
  test/network_fixture.cc)
target_include_directories(tonaq_kernel_tests PRIVATE test)
target_link_libraries(tonaq_kernel_tests PRIVATE tonaq_literal tonaq_core tonaq_network
                      web_gtest)
target_link_options(tonaq_kernel_tests PRIVATE ${tonaq_node_options})

# Reads the images through Node's own file system.
add_executable(stages bench/stages.cc)
target_link_libraries(stages PRIVATE tonaq_core tonaq_network)
target_link_options(stages PRIVATE ${tonaq_node_options} -sNODERAWFS=1)

# Training and the colour search on each kernel path beside the literal
# forms, as tonaq_bench times them natively; reads /proc/cpuinfo through
# Node for the CPU's name.
set(TONAQ_WEB_BENCHMARK_DIR "" CACHE PATH
    "Google Benchmark built for the module's target (include/, lib/)")
if(TONAQ_WEB_BENCHMARK_DIR)
  add_executable(tonaq_kernel_bench src/neuquant32/neuquant32_bench.cc
                                    src/neuquant32/bench_main.cc)
  target_include_directories(tonaq_kernel_bench SYSTEM PRIVATE
                             ${TONAQ_WEB_BENCHMARK_DIR}/include)
  target_compile_definitions(tonaq_kernel_bench PRIVATE BENCHMARK_STATIC_DEFINE)
  target_link_libraries(tonaq_kernel_bench PRIVATE tonaq_literal tonaq_network
                        ${TONAQ_WEB_BENCHMARK_DIR}/lib/libbenchmark.a)
  target_link_options(tonaq_kernel_bench PRIVATE ${tonaq_node_options} -sNODERAWFS=1)
endif()
