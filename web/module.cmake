# SPDX-License-Identifier: MIT
# The page's WebAssembly module: the C API of src/tonaq/tonaq_api.h over
# the very libraries the programs link, built by scripts/web with
# Emscripten (emcmake). Emscripten's glue and the module land in
# TONAQ_WEB_OUTPUT_DIR as tonaq.js and tonaq.wasm, beside the page.
set(TONAQ_WEB_OUTPUT_DIR "${PROJECT_BINARY_DIR}" CACHE PATH
    "Where tonaq.js and tonaq.wasm are written")
add_executable(tonaq_web src/tonaq/tonaq_api.cc)
target_link_libraries(tonaq_web PRIVATE tonaq_core tonaq_network)
target_compile_options(tonaq_web PRIVATE ${tonaq_program_options})
set_target_properties(tonaq_web PROPERTIES
  OUTPUT_NAME tonaq SUFFIX ".js"
  RUNTIME_OUTPUT_DIRECTORY "${TONAQ_WEB_OUTPUT_DIR}")
set(tonaq_web_exports
  _tq_quantize_png _tq_version_text _tq_default_colours
  _tq_default_sample_factor _tq_status_text _tq_release _malloc _free)
list(JOIN tonaq_web_exports "," tonaq_web_exports)
# Memory may grow to the 4 GiB a 32-bit module can address; past that a
# failed allocation comes back as a null pointer, so the reader fails the
# file with its out-of-memory status instead of the module aborting.
target_link_options(tonaq_web PRIVATE
  --no-entry
  -sMODULARIZE=1 -sEXPORT_NAME=createTonaqModule
  -sENVIRONMENT=worker
  -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB -sABORTING_MALLOC=0
  -sEXPORTED_FUNCTIONS=${tonaq_web_exports}
  -sEXPORTED_RUNTIME_METHODS=UTF8ToString)
