// SPDX-License-Identifier: MIT
#include "common/status.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace {

// Checks the status sentences against a hand-kept list of codes, so a new code must be added here
// to be covered. Apart from the shared write sentence, each text must be distinct.
const int kStatuses[] = {0,  1,  14, 15, 16, 17, 18, 21,
                         24, 25, 34, 35, 45, 55, 99};

TEST(StatusText, EveryStatusHasASentenceOfItsOwnButTheTwoWriteFailures) {
  std::set<std::string> seen;
  for (int status : kStatuses) {
    std::string text = status_text(status);
    EXPECT_FALSE(text.empty()) << status;
    EXPECT_NE(text, "unknown status") << status;
    seen.insert(text);
  }
  // 45 and 55 differ only in which write failed.
  EXPECT_EQ(seen.size(), std::size(kStatuses) - 1);
  EXPECT_STREQ(status_text(45), status_text(55));
}

TEST(StatusText, AnyOtherIntIsAnUnknownStatus) {
  // Mostly neighbours of real codes, such as 13 and 19 around 14 to 18, plus both ends of int.
  for (int status : {-1, 2, 13, 19, 22, 56, 98, 100, INT_MIN, INT_MAX})
    EXPECT_STREQ(status_text(status), "unknown status") << status;
}

}  // namespace
