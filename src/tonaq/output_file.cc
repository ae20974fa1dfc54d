#include "tonaq/output_file.h"

// Placeholder until atomic outputs land.
bool output_exists(const char*) { return false; }
FILE* output_begin(const char*) { return nullptr; }
int output_commit(FILE*, const char*, bool) { return -1; }
void output_abandon(FILE*) {}
