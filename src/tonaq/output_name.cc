#include "tonaq/output_name.h"

// Placeholder until naming lands.
char* make_output_name(const char*, const char*, const char*) { return nullptr; }
