// SPDX-License-Identifier: MIT
#include "tonaq/entry.h"

#ifdef TONAQ_FILE_JOBS
#include "tonaq/file_batch.h"
#endif

int main(int argc, char** argv) {
#ifdef TONAQ_FILE_JOBS
  // tonaq-mt converts several files at once when TONAQ_JOBS asks for it.
  return tq::tonaq_main(argc, argv, tq::convert_files_at_once);
#else
  return tq::tonaq_main(argc, argv);
#endif
}
