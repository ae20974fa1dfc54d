#include "neuquant32/neuquant32.h"

// Placeholder until the network lands.
neuron neurons[256];
int32_t bias[256];
int32_t freq[256];
int32_t radius_weights[32];
int32_t lookup_start[256];
int32_t palette_size;

void network_init(const unsigned char*, int64_t, int, int) {}
void learn(int) {}
void network_unbias() {}
void network_palette(unsigned char[256][4]) {}
void build_search_index() {}
int search_nearest(int, int, int, int) { return 0; }
