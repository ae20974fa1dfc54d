// SPDX-License-Identifier: MIT
#include "tonaq/entry.h"

// Passes the arguments unchanged to tonaq_main, whose result becomes the exit status.
int main(int argc, char** argv) { return tq::tonaq_main(argc, argv); }
