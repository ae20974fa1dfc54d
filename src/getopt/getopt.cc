#include "getopt/getopt.h"

// Placeholder until the scanner lands: reports every argument as an operand.
char* option_arg = nullptr;
int option_index = 1;
int bad_option_char = '?';

int getopt(int, char**, const char*) { return -1; }
