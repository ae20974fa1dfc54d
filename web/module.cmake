# SPDX-License-Identifier: MIT
# The WebAssembly module: the C APIs of src/tonaq/tonaq_api.h and
# src/libtonaq/tonaq.h over the very libraries the programs link, built by
# scripts/web with Emscripten (emcmake). It is linked twice from the same
# objects' sources and flags: for the page, a classic script for its
# worker, as tonaq.js and tonaq.wasm in TONAQ_WEB_OUTPUT_DIR; for the npm
# package (scripts/npm), an ES module that browsers, bundlers and Node
# load, as tonaq-module.js and tonaq-module.wasm in
# TONAQ_WEB_OUTPUT_DIR/npm/module.
set(TONAQ_WEB_OUTPUT_DIR "${PROJECT_BINARY_DIR}" CACHE PATH
    "Where tonaq.js and tonaq.wasm are written")
# Each module exports the functions its JavaScript calls: the page's worker
# those of tonaq_api.h (with its progress hook), the npm package the
# library's of tonaq.h.
set(tonaq_page_exports
  _tq_quantize_png_progress _tq_version_text _tq_default_colours
  _tq_default_sample_factor _tq_status_text _tq_release _malloc _free)
set(tonaq_npm_exports
  _tq_options_init _tq_ctx_new _tq_ctx_free _tq_options_check _tq_png_to_png
  _tq_quantize_rgba _tq_ctx_messages _tq_strerror _tq_version _tq_free
  _malloc _free)
list(JOIN tonaq_page_exports "," tonaq_page_exports)
list(JOIN tonaq_npm_exports "," tonaq_npm_exports)
# Memory may grow to the 4 GiB a 32-bit module can address; past that a
# failed allocation comes back as a null pointer, so the reader fails the
# file with its out-of-memory status instead of the module aborting.
set(tonaq_module_link_options
  --no-entry
  -sMODULARIZE=1 -sEXPORT_NAME=createTonaqModule
  -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB -sABORTING_MALLOC=0
  -sEXPORTED_RUNTIME_METHODS=UTF8ToString)

# tonaq_module(TARGET OUTPUT_NAME DIRECTORY LINK_OPTIONS...)
function(tonaq_module target name directory)
  add_executable(${target} src/tonaq/tonaq_api.cc ${tonaq_library_sources})
  tonaq_include_root(${target} libtonaq tonaq getopt png_io neuquant32 common)
  target_link_libraries(${target} PRIVATE tonaq_core tonaq_network)
  target_compile_options(${target} PRIVATE ${tonaq_program_options})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} SUFFIX ".js" RUNTIME_OUTPUT_DIRECTORY "${directory}")
  target_link_options(${target} PRIVATE ${tonaq_module_link_options} ${ARGN})
endfunction()

# The page's worker makes its progress callback once per module, a JS
# function put in the module's table (addFunction), which grows for it; its
# list of runtime methods replaces the one above.
tonaq_module(tonaq_web tonaq "${TONAQ_WEB_OUTPUT_DIR}" -sENVIRONMENT=worker
  -sEXPORTED_FUNCTIONS=${tonaq_page_exports}
  -sALLOW_TABLE_GROWTH=1 -sEXPORTED_RUNTIME_METHODS=UTF8ToString,addFunction)
# Emscripten's ES module glue for Node reaches for __dirname, which an ES
# module lacks; the web one runs in Node too when handed the wasm bytes
# (wasmBinary), as the package's Node entry does.
tonaq_module(tonaq_npm tonaq-module "${TONAQ_WEB_OUTPUT_DIR}/npm/module"
  -sENVIRONMENT=web,worker -sEXPORT_ES6=1 -sEXPORTED_FUNCTIONS=${tonaq_npm_exports})
