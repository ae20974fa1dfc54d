// SPDX-License-Identifier: MIT
#include "getopt/getopt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the scanner over small command lines and checks the codes, arguments, error lines and
// operand order it gives. scan() drives one vector through the shared scanner and compares each
// call with a Step, while Args owns the vector and lets a test read it back after reordering.
// Tests that follow option_index or change something half-way call getopt themselves. The scanner
// remembers its scan between calls, so the fixture resets it before each test, and a test that
// goes on to another vector resets it again.
const char kEntryOptions[] = "hVvfn:s:d:e:";

// The scanner under test, its error lines on standard error; each test
// starts it afresh.
opt::Scanner scanner;

// One code returned by getopt, with its argument (null for none) or, after
// '?', the character behind it.
struct Step {
  int code;
  const char* arg = nullptr;
  // Compared only when the code is '?', so steps for ordinary options leave it out.
  int bad_char = 0;
};

// An argument vector that getopt may reorder, with its own storage.
class Args {
 public:
  explicit Args(const std::vector<std::string>& args) : texts_(args) {
    // Element 0 is the program name, which the scanner skips and puts at the head of its error
    // lines. It must go in before the pointers are taken, since an insertion can move the strings.
    texts_.insert(texts_.begin(), "prog");
    for (std::string& text : texts_) pointers_.push_back(text.data());
    // The closing null of a usual argv; count() leaves it out.
    pointers_.push_back(nullptr);
  }
  int count() const { return static_cast<int>(texts_.size()); }
  char** vector() { return pointers_.data(); }
  // Reads through pointers_, which getopt reorders, and not texts_, which keeps the original
  // order.
  std::vector<std::string> from(int index) const {
    std::vector<std::string> out;
    for (int i = index; i < count(); ++i) out.push_back(pointers_[i]);
    return out;
  }
  std::vector<std::string> sorted() const {
    std::vector<std::string> all = from(0);
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  std::vector<std::string> texts_;
  // Points into texts_, so texts_ must not change after construction, and a copy of an Args would
  // still point at the strings of the first.
  std::vector<char*> pointers_;
};

// The quotes keep an empty argument apart from a missing one: "-d" followed by "" must give an
// argument of length 0, not null.
std::string arg_text(const char* arg) {
  return arg ? "\"" + std::string(arg) + "\"" : "none";
}

// Calls getopt until -1 or '?' and checks every code against `expected`.
// Returns the operands after -1, or nullopt when the scan stopped at '?'.
std::optional<std::vector<std::string>> scan(
    Args& args, const char* optstring, const std::vector<Step>& expected) {
  // Makes one call more than there are steps, because the -1 that ends the scan is not listed as a
  // step.
  for (size_t call = 0; call <= expected.size(); ++call) {
    int code = scanner.getopt(args.count(), args.vector(), optstring);
    if (code == -1) {
      EXPECT_EQ(call, expected.size()) << "scan ended early";
      EXPECT_EQ(scanner.option_arg, nullptr);
      // After -1 option_index is the first operand, so the rest of the vector is the operand list.
      return args.from(scanner.option_index);
    }
    if (call == expected.size()) {
      ADD_FAILURE() << "unexpected extra code " << code;
      return std::nullopt;
    }
    const Step& want = expected[call];
    EXPECT_EQ(code, want.code) << "call " << call;
    EXPECT_EQ(arg_text(scanner.option_arg), arg_text(want.arg))
        << "call " << call;
    if (code == '?') {
      EXPECT_EQ(scanner.bad_option_char, want.bad_char) << "call " << call;
      // Stops at the first error, so a '?' is only useful as the last step of a list.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

class GetoptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before unsetenv, after which the pointer from getenv may no longer be
    // valid.
    if (const char* value = std::getenv("POSIXLY_CORRECT")) saved_ = value;
    unsetenv("POSIXLY_CORRECT");
    // A new vector may lie at the address of the last one with the same count, and the scanner
    // would then take it for the same scan.
    scanner.reset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("POSIXLY_CORRECT", saved_->c_str(), 1);
    } else {
      unsetenv("POSIXLY_CORRECT");
    }
  }

 private:
  // Empty when the variable was not set at all, which TearDown must tell from a variable set to
  // "".
  std::optional<std::string> saved_;
};

struct TableCase {
  std::vector<std::string> args;
  std::vector<Step> steps;
  // Operands after -1; ignored when the last step is '?'.
  std::vector<std::string> operands;
  std::string err;
};

const std::string kMissing = "prog: option requires an argument -- ";
const std::string kInvalid = "prog: invalid option -- ";

TEST_F(GetoptTest, EntryOptionStringTable) {
  // In "-n -v 5" the search for n's argument passes over -v and takes 5; once -v is returned, the
  // scanner steps over the used 5. In "-n -- 5" the 5 is likewise taken across the "--", which
  // leaves no operand. The byte 0xe9 is 233, or 233 - 256 = -23 as a signed byte.
  const std::vector<TableCase> cases = {
      {{"-v", "a", "b"}, {{'v'}}, {"a", "b"}, ""},
      {{"a", "-v", "b"}, {{'v'}}, {"a", "b"}, ""},
      {{"-n", "-v", "5"}, {{'n', "5"}, {'v'}}, {}, ""},
      {{"-n", "-s", "5", "3"}, {{'n', "5"}, {'s', "3"}}, {}, ""},
      {{"-n", "64", "a", "b"}, {{'n', "64"}}, {"a", "b"}, ""},
      {{"-n", "a", "64"}, {{'n', "a"}}, {"64"}, ""},
      {{"a", "-n"}, {{'?', nullptr, 'n'}}, {}, kMissing + "n\n"},
      {{"-vf", "x"}, {{'v'}, {'f'}}, {"x"}, ""},
      {{"-xv", "a"}, {{'?', nullptr, 'x'}}, {}, kInvalid + "x\n"},
      {{"--help"}, {{'?', nullptr, '-'}}, {}, kInvalid + "-\n"},
      {{"-v", "--", "-f", "a"}, {{'v'}}, {"-f", "a"}, ""},
      {{"a", "--", "b"}, {}, {"a", "b"}, ""},
      {{"-s5", "a"}, {{'s', "5"}}, {"a"}, ""},
      {{"-", "a"}, {}, {"-", "a"}, ""},
      {{"-v-f"}, {{'v'}, {'?', nullptr, '-'}}, {}, kInvalid + "-\n"},
      {{"-:"}, {{':'}}, {}, ""},
      {{"-nv"}, {{'n', "v"}}, {}, ""},
      {{"-vn"}, {{'v'}, {'?', nullptr, 'n'}}, {}, kMissing + "n\n"},
      {{"-vn", "5"}, {{'v'}, {'n', "5"}}, {}, ""},
      {{"-n", "--", "5"}, {{'n', "5"}}, {}, ""},
      {{"-n", "-v"}, {{'?', nullptr, 'n'}}, {}, kMissing + "n\n"},
      {{"-n", "-5", "7"}, {{'n', "7"}, {'?', nullptr, '5'}}, {},
       kInvalid + "5\n"},
      {{"-n-5"}, {{'n', "-5"}}, {}, ""},
      {{"-d", "", "a"}, {{'d', ""}}, {"a"}, ""},
      // Beyond the table: a byte above 127 comes back as a signed byte.
      {{"-\xe9v"}, {{'?', nullptr, -23}}, {}, kInvalid + "\xe9\n"},
      // Options after operands and several detached arguments in a row.
      {{"a", "-d", "b", "-e", "c", "d"}, {{'d', "b"}, {'e', "c"}}, {"a", "d"},
       ""},
      {{"-ns", "4", "5"}, {{'n', "s"}}, {"4", "5"}, ""},
      {{"-dn", "-e", "x", "y", "z"}, {{'d', "n"}, {'e', "x"}}, {"y", "z"},
       ""},
      // A second "--" right after the first is an operand.
      {{"--", "--", "a"}, {}, {"--", "a"}, ""},
  };
  for (const TableCase& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    scanner.reset();
    Args args(c.args);
    // Reordering may change places only, so the sorted elements must be the same before and after.
    std::vector<std::string> before = args.sorted();
    testing::internal::CaptureStderr();
    std::optional<std::vector<std::string>> operands =
        scan(args, kEntryOptions, c.steps);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.err);
    // After '?' scan() gives no operands, so there is nothing to compare.
    if (c.steps.empty() || c.steps.back().code != '?') {
      ASSERT_TRUE(operands.has_value());
      EXPECT_EQ(*operands, c.operands);
    }
    EXPECT_EQ(args.sorted(), before) << "elements added or lost";
  }
}

TEST_F(GetoptTest, OptionIndexFollowsTheScan) {
  Args args({"-vf", "-n", "5", "x"});
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), 'v');
  EXPECT_EQ(scanner.option_index, 1);  // still inside -vf
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), 'f');
  EXPECT_EQ(scanner.option_index, 2);
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), 'n');
  EXPECT_EQ(scanner.option_index, 4);  // past the argument
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  EXPECT_EQ(scanner.option_index, 4);
  // Once over, the same vector gives -1 again.
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  // The x was moved by the earlier call and counts as one moved operand. Position 4 plus 1 reaches
  // the count of 5, so the scan ends again without moving it twice, and the index is 5 - 1 = 4.
  EXPECT_EQ(scanner.option_index, 4);
  EXPECT_EQ(args.from(4), std::vector<std::string>{"x"});
}

TEST_F(GetoptTest, InvalidCharacterDropsTheRestOfItsElement) {
  Args args({"-xv", "-f", "a"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), '?');
  EXPECT_EQ(scanner.bad_option_char, 'x');
  // The whole of -xv is left behind at once, so the index already stands at -f.
  EXPECT_EQ(scanner.option_index, 2);
  // A caller that goes on gets the next element, never the v.
  EXPECT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), 'f');
  EXPECT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kInvalid + "x\n");
  EXPECT_EQ(args.from(scanner.option_index), std::vector<std::string>{"a"});
}

TEST_F(GetoptTest, EmptyVectorEndsAtOnce) {
  Args args({});
  EXPECT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  // The vector holds just the program name: a count of 1 with nothing moved gives index 1, equal
  // to the count.
  EXPECT_EQ(scanner.option_index, 1);
}

TEST_F(GetoptTest, StopAtFirstOperand) {
  struct Setting {
    const char* name;
    const char* optstring;
    bool posixly_correct;
  };
  for (const Setting& s : {Setting{"POSIXLY_CORRECT", kEntryOptions, true},
                           Setting{"leading +", "+hVvfn:s:d:e:", false}}) {
    SCOPED_TRACE(s.name);
    // An empty value is enough, since the scanner asks only whether the variable exists.
    if (s.posixly_correct) setenv("POSIXLY_CORRECT", "", 1);
    scanner.reset();
    Args args({"a", "-v", "b"});
    EXPECT_EQ(scanner.getopt(args.count(), args.vector(), s.optstring), -1);
    // All elements from the stop onward count as operands: 4 - 3 = 1, and none of them has moved.
    EXPECT_EQ(scanner.option_index, 1);
    EXPECT_EQ(args.from(1), (std::vector<std::string>{"a", "-v", "b"}));
    // Cleared here so that the second setting stops because of its '+' alone.
    unsetenv("POSIXLY_CORRECT");
  }
}

TEST_F(GetoptTest, PosixlyCorrectIsLookedUpAtEachOperand) {
  Args args({"-v", "a", "-f", "b"});
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), 'v');
  // Set in the middle of a scan: the v has been returned, and the next call meets the operand a at
  // element 2 and stops there, leaving -f unscanned.
  setenv("POSIXLY_CORRECT", "1", 1);
  EXPECT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  EXPECT_EQ(scanner.option_index, 2);
  EXPECT_EQ(args.from(2), (std::vector<std::string>{"a", "-f", "b"}));
}

TEST_F(GetoptTest, ReturnInOrder) {
  Args args({"a", "-v", "b"});
  std::optional<std::vector<std::string>> operands =
      scan(args, "-hv", {{1, "a"}, {'v'}, {1, "b"}});
  EXPECT_EQ(scanner.option_index, args.count());
  // Compares with an empty list, not with nullopt: the scan must have reached -1, with each
  // operand already returned as code 1.
  EXPECT_EQ(operands, std::vector<std::string>{});
}

TEST_F(GetoptTest, OptionalArgumentIsOnlyAttached) {
  {
    Args args({"-xabc"});
    EXPECT_EQ(scan(args, "x::", {{'x', "abc"}}), std::vector<std::string>{});
  }
  scanner.reset();
  {
    // The y is not taken as the argument of x, so it must turn up among the operands.
    Args args({"-x", "y"});
    EXPECT_EQ(scan(args, "x::", {{'x'}}), std::vector<std::string>{"y"});
  }
}

TEST_F(GetoptTest, NewCountRestartsTheScan) {
  Args args({"-v", "-f"});
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), 'v');
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), 'f');
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  // The same vector cut short is a new scan from its first element.
  EXPECT_EQ(scanner.getopt(2, args.vector(), kEntryOptions), 'v');
  EXPECT_EQ(scanner.getopt(2, args.vector(), kEntryOptions), -1);
  EXPECT_EQ(scanner.option_index, 2);
}

TEST_F(GetoptTest, ResetRestartsTheSameVector) {
  Args args({"-v", "a"});
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), 'v');
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  // Same address and count: only reset() starts the scan over.
  ASSERT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  scanner.reset();
  // reset() also puts the public fields back, before any getopt call.
  EXPECT_EQ(scanner.option_index, 1);
  EXPECT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), 'v');
  EXPECT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  EXPECT_EQ(scanner.option_index, 2);
}

TEST_F(GetoptTest, MissingArgumentsNeverReadPastTheVector) {
  // Each -n looks for its argument beyond the last one searched; the search
  // must stop at the end of the vector however often it is repeated.
  Args args({"-n", "-n", "-n"});
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), '?');
    EXPECT_EQ(scanner.option_arg, nullptr);
  }
  // With a count of 4 the search mark has gone to 4, 5 and 6, past the end, where an element reads
  // as null.
  EXPECT_EQ(scanner.getopt(args.count(), args.vector(), kEntryOptions), -1);
  // Ends the capture and drops the three error lines, which this test does not compare.
  testing::internal::GetCapturedStderr();
}

}  // namespace
