#include "tonaq/entry.h"

#include <cstdlib>

// Placeholder until the entry lands.
int parse_int_saturating(const char* text) { return atoi(text); }
int tonaq_main(int, char**) { return 1; }
