#include "getopt/getopt.h"

#include <gtest/gtest.h>
