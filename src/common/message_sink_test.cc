// SPDX-License-Identifier: MIT
#include "common/message_sink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tq {
namespace {

struct Pieces {
  std::vector<std::string> texts;
};

void keep_piece(void* user, const char* text) {
  static_cast<Pieces*>(user)->texts.push_back(text);
}

// The same messages, as the program prints them: a formatted piece, one
// without a line end, a text as it is, and one longer than the sink's own
// buffer (a long file name).
void print_messages(MessageSink* sink, const std::string& long_name) {
  sink->print("  quantizing: %s \n", "a.png");
  sink->flush();
  sink->print("  error: cannot open %s for reading.", long_name.c_str());
  sink->put("  usage:  tonaq [-vfhV]\n");
  sink->print("%d entr%s left\n", 1, "y");
}

const std::string kLongName(5000, 'n');

std::string expected_text() {
  return "  quantizing: a.png \n  error: cannot open " + kLongName +
         " for reading.  usage:  tonaq [-vfhV]\n1 entry left\n";
}

TEST(MessageSink, AllZeroWritesEveryPieceToStandardErrorAndKeepsNothing) {
  MessageSink sink;
  testing::internal::CaptureStderr();
  print_messages(&sink, kLongName);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_text());
  EXPECT_STREQ(sink.text(), "");
}

// Kept in memory, with or without a log: the text is all the pieces, the
// log gets each piece as it was printed, and standard error nothing.
TEST(MessageSink, KeepsTheTextAndGivesTheLogItsPieces) {
  for (bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "with a log" : "without a log");
    MessageSink sink;
    sink.keep_in_memory();
    Pieces pieces;
    if (with_log) sink.set_log(keep_piece, &pieces);
    testing::internal::CaptureStderr();
    print_messages(&sink, kLongName);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sink.text(), expected_text());
    EXPECT_EQ(sink.length(), expected_text().size());
    EXPECT_FALSE(sink.lost_text());
    if (with_log) {
      ASSERT_EQ(pieces.texts.size(), 4u);
      EXPECT_EQ(pieces.texts[1],
                "  error: cannot open " + kLongName + " for reading.");
      std::string joined;
      for (const std::string& p : pieces.texts) joined += p;
      EXPECT_EQ(joined, expected_text());
    }
    sink.clear();
    EXPECT_STREQ(sink.text(), "");
    sink.print("%s", "again\n");
    char* taken = sink.take_text();
    EXPECT_STREQ(taken, "again\n");
    free(taken);
    EXPECT_STREQ(sink.text(), "");
    sink.release();
  }
}

// A log beside standard error: both get every piece.
TEST(MessageSink, LogsBesideStandardError) {
  MessageSink sink;
  Pieces pieces;
  sink.set_log(keep_piece, &pieces);
  testing::internal::CaptureStderr();
  print_messages(&sink, kLongName);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_text());
  std::string joined;
  for (const std::string& p : pieces.texts) joined += p;
  EXPECT_EQ(joined, expected_text());
}

TEST(MessageSink, TakingNoTextGivesAnEmptyBuffer) {
  MessageSink sink;
  sink.keep_in_memory();
  char* taken = sink.take_text();
  ASSERT_NE(taken, nullptr);
  EXPECT_STREQ(taken, "");
  free(taken);
}

}  // namespace
}  // namespace tq
