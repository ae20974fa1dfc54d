#include "tonaq/run.h"

// Placeholder until the run lands: every file fails.
rwpng_info rwpng_image;
int tonaq(const char*, const char*, const char*, int, int, int, int, int) { return TONAQ_CANNOT_READ_INPUT; }
