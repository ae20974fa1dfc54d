// SPDX-License-Identifier: MIT
#include "tonaq/output_name.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "common/alloc.h"

namespace tq {
namespace {

// Checks the text that make_output_name builds and the answers of output_name_too_long. The naming
// tests go through name_for, which makes the call with stderr captured and returns the text and
// the messages as values that own their memory. A table covers short names, and two further tests
// cover very long parts and repeated calls. The length limits are tested against the real file
// system, and running out of memory is tested in a child process, because that path ends the
// program.
const char kSuffix[] = "-kv8.png";

Allocator allocator;
MessageSink standard_error;

struct Named {
  std::optional<std::string> name;  // nullopt when no name was built
  std::string err;                  // what went to stderr meanwhile
};

Named name_for(const std::string& input, const std::string& suffix,
               const char* dir) {
  testing::internal::CaptureStderr();
  char* name = make_output_name(&allocator, &standard_error, input.c_str(),
                                suffix.c_str(), dir);
  Named result;
  result.err = testing::internal::GetCapturedStderr();
  if (name) result.name = name;
  allocator.release(name);
  return result;
}

struct NameCase {
  const char* input;
  const char* suffix;
  const char* dir;  // null: no -d
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase. The null test is needed because streaming a null char pointer is undefined.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << '"' << c.input << "\" -e \"" << c.suffix << '"';
  if (c.dir) *os << " -d \"" << c.dir << '"';
}

class OutputNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(OutputNameTest, BuildsNameWithoutWarnings) {
  const NameCase& c = GetParam();
  Named got = name_for(c.input, c.suffix, c.dir);
  // Must be an ASSERT: it leaves the test before the next line dereferences an empty optional.
  ASSERT_TRUE(got.name);
  EXPECT_EQ(*got.name, c.expected);
  EXPECT_EQ(got.err, "");
}

// One ".png" at most is removed: "a.png.png" has 9 characters, keeps 5 and becomes "a.png" plus
// the suffix. For "out//" the last character is already a separator, so none is added and both
// stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputNameTest,
    testing::Values(
        NameCase{"photos/a.png", kSuffix, nullptr, "photos/a-kv8.png"},
        NameCase{"photos/a.png", kSuffix, "out", "out/a-kv8.png"},
        NameCase{"photos/a.png", kSuffix, "out/", "out/a-kv8.png"},
        NameCase{"a.png", kSuffix, "out//", "out//a-kv8.png"},
        NameCase{"b.PNG", kSuffix, nullptr, "b.PNG-kv8.png"},
        NameCase{"sub/c.png", kSuffix, "out", "out/c-kv8.png"},
        NameCase{"/abs/path/d.png", kSuffix, "o", "o/d-kv8.png"},
        NameCase{"a.png", kSuffix, "", "/a-kv8.png"},
        NameCase{".png", kSuffix, nullptr, "-kv8.png"},
        NameCase{"x/.png", kSuffix, "out", "out/-kv8.png"},
        NameCase{"png", kSuffix, nullptr, "png-kv8.png"},
        NameCase{"a.pngx", kSuffix, nullptr, "a.pngx-kv8.png"},
        NameCase{"a.png.png", kSuffix, nullptr, "a.png-kv8.png"},
        NameCase{"a.Png", kSuffix, nullptr, "a.Png-kv8.png"},
        NameCase{"noext", kSuffix, nullptr, "noext-kv8.png"},
        NameCase{"a.png", "", nullptr, "a"},
        NameCase{"a.png", ".png", nullptr, "a.png"},
        NameCase{"a.png", "_small.png", "d", "d/a_small.png"},
        NameCase{"dir/", kSuffix, "out", "out/-kv8.png"},
        // A backslash is an ordinary character.
        NameCase{"a\\b.png", kSuffix, "out", "out/a\\b-kv8.png"},
        NameCase{"-", kSuffix, nullptr, "--kv8.png"}));

// Nothing is cut short and -d is never dropped, however long the parts;
// no warning is printed either.
TEST(OutputName, LongNamesAreBuiltInFull) {
  const std::string long_dir(1007, 'd');
  const std::string long_base(1100, 'a');
  const std::string long_suffix(5000, 's');
  struct Case {
    std::string input, suffix;
    // Borrows the buffer of long_dir, which must therefore outlive the table and stay unmodified.
    const char* dir;
    std::string expected;
  } cases[] = {
      {"sub/x.png", kSuffix, long_dir.c_str(), long_dir + "/x-kv8.png"},
      {long_base, kSuffix, nullptr, long_base + kSuffix},
      {long_base + ".png", kSuffix, "out", "out/" + long_base + kSuffix},
      {"a.png", long_suffix, nullptr, "a" + long_suffix},
      {"a.png", long_suffix, "out", "out/a" + long_suffix},
      {"", kSuffix, long_dir.c_str(), long_dir + "/" + kSuffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 40));
    Named got = name_for(c.input, c.suffix, c.dir);
    ASSERT_TRUE(got.name);
    EXPECT_EQ(*got.name, c.expected);
    EXPECT_EQ(got.err, "");
  }
}

TEST(OutputName, RepeatedCallsLeaveNoTrace) {
  // A long name comes between short ones, which must still get the
  // directory part exactly once and nothing left over.
  const std::string long_input(5000, 'q');
  for (int round = 0; round < 3; ++round) {
    Named one = name_for("one.png", kSuffix, "out");
    // Compares the optional itself, so a missing name fails the check instead of being
    // dereferenced.
    EXPECT_EQ(one.name, "out/one-kv8.png");
    Named filled = name_for(long_input, kSuffix, "out");
    EXPECT_EQ(filled.name, "out/" + long_input + kSuffix);
    Named two = name_for("two/2.png", kSuffix, "out");
    EXPECT_EQ(two.name, "out/2-kv8.png");
    EXPECT_EQ(name_for("three", "", nullptr).name, "three");
  }
}

// Too long is what the system refuses as a path: PATH_MAX bytes in all, or
// one component longer than 255 bytes (the limit of the usual file
// systems). A missing directory is another matter.
TEST(OutputName, TooLongIsWhatTheSystemRefuses) {
  // With a PATH_MAX of 4096 the loop stops at 4000 bytes. The last two cases then add 95 and 96
  // characters, for totals of 4095 and 4096. The tail never exceeds 100 characters, so the total
  // length decides and not a component.
  std::string deep;
  while (deep.size() + 100 < PATH_MAX) deep += std::string(99, 'p') + "/";
  // The names are relative, so the 255 and 256 cases depend on the file system of the working
  // directory.
  struct Case {
    std::string name;
    bool too_long;
  } cases[] = {
      {"a-kv8.png", false},
      {"no/such/dir/a-kv8.png", false},
      {std::string(255, 'n'), false},
      {std::string(256, 'n'), true},
      {std::string(256, 'n') + "/a.png", true},
      {deep + std::string(PATH_MAX - 1 - deep.size(), 'x'), false},
      {deep + std::string(PATH_MAX - deep.size(), 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(output_name_too_long(c.name.c_str()), c.too_long);
  }
}

// The caller ends the program (the run, see run.h); the name says why.
TEST(OutputName, OutOfMemoryGivesNoNameAndSaysSo) {
  allocator.fail_at(1);
  Named got = name_for("a.png", kSuffix, nullptr);
  allocator.fail_at(0);
  EXPECT_EQ(got.name, std::nullopt);
  EXPECT_EQ(got.err,
            "  error:  out of memory, cannot allocate output file name\n");
  EXPECT_EQ(allocator.live(), 0);
}

}  // namespace
}  // namespace tq
