#include "tonaq/entry.h"

int main(int argc, char** argv) { return tonaq_main(argc, argv); }
