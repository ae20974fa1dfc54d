#include "tonaq/palette.h"

// Placeholder until ordering lands.
int remap[256];
int order_palette(const unsigned char[256][4], int, int, rwpng_info*) { return 18; }
void map_row(const unsigned char*, uint32_t, unsigned char*) {}
