// SPDX-License-Identifier: MIT
#include "tonaq/entry.h"

#include <gtest/gtest.h>

#include <climits>

namespace tq {
namespace {

// Runs a table of strings through parse_int_saturating and compares each result with the expected
// int, covering blanks, signs, trailing text, missing digits and both ends of the range.
TEST(ParseIntSaturating, ReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    int value;
  };
  // Length alone must not saturate: in the last entry the leading zeros keep the magnitude at 0
  // until the 3.
  const Case cases[] = {
      {"42", 42},
      {"007", 7},
      {" \t\n\v\f\r19", 19},  // every blank atoi skips
      {"+5", 5},
      {"-5", -5},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"+-3", 0},
      {"- 5", 0},  // no blank between sign and digits
      {"0x10", 0},
      {"12abc", 12},
      {"64 colours", 64},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"99999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999", INT_MIN},
      {"00000000000000000000000000300", 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_int_saturating(c.text), c.value) << "[" << c.text << "]";
  }
}

}  // namespace
}  // namespace tq
