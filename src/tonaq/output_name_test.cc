#include "tonaq/output_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "png_io/alloc.h"

namespace tq {
namespace {

const char kSuffix[] = "-kv8.png";

struct Named {
  std::optional<std::string> name;  // nullopt when no name was built
  std::string err;                  // what went to stderr meanwhile
};

Named name_for(const std::string& input, const std::string& suffix,
               const char* dir) {
  testing::internal::CaptureStderr();
  char* name = make_output_name(input.c_str(), suffix.c_str(), dir);
  Named result;
  result.err = testing::internal::GetCapturedStderr();
  if (name) result.name = name;
  tq_free(name);
  return result;
}

const std::string kDirIgnored =
    "  warning:  directory name too long, ignoring -d option\n";

std::string truncation_warning(const std::string& base) {
  return "  warning:  base filename [" + base + "] will be truncated\n";
}

struct NameCase {
  const char* input;
  const char* suffix;
  const char* dir;  // null: no -d
  const char* expected;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << '"' << c.input << "\" -e \"" << c.suffix << '"';
  if (c.dir) *os << " -d \"" << c.dir << '"';
}

class OutputNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(OutputNameTest, BuildsNameWithoutWarnings) {
  const NameCase& c = GetParam();
  Named got = name_for(c.input, c.suffix, c.dir);
  ASSERT_TRUE(got.name);
  EXPECT_EQ(*got.name, c.expected);
  EXPECT_EQ(got.err, "");
}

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
#ifndef _WIN32
        // A backslash is an ordinary character on POSIX.
        NameCase{"a\\b.png", kSuffix, "out", "out/a\\b-kv8.png"},
#endif
        NameCase{"-", kSuffix, nullptr, "--kv8.png"}));

TEST(OutputName, IgnoresDirectoryJustTooLong) {
  // 9 + 8 + 1 + 1006 = 1024 still fits; one more character does not.
  const std::string input = "sub/x.png";
  std::string dir(1006, 'd');
  Named fits = name_for(input, kSuffix, dir.c_str());
  ASSERT_TRUE(fits.name);
  EXPECT_EQ(*fits.name, dir + "/x-kv8.png");
  EXPECT_EQ(fits.err, "");

  dir += 'd';
  Named ignored = name_for(input, kSuffix, dir.c_str());
  ASSERT_TRUE(ignored.name);
  EXPECT_EQ(*ignored.name, "sub/x-kv8.png");  // next to the input
  EXPECT_EQ(ignored.err, kDirIgnored);
}

TEST(OutputName, TruncatesLongBaseToExactly1023Characters) {
  const std::string input(1100, 'a');
  Named got = name_for(input, kSuffix, nullptr);
  ASSERT_TRUE(got.name);
  EXPECT_EQ(got.name->size(), 1023u);
  EXPECT_EQ(*got.name, std::string(1015, 'a') + kSuffix);
  EXPECT_EQ(got.err, truncation_warning(input));
}

TEST(OutputName, PngEndingIsTestedOnTheShortenedName) {
  const size_t room = 1023 - 8;
  // Shortening uncovers a ".png", which the suffix then replaces.
  const std::string uncovered = std::string(room - 4, 'a') + ".png" + "zzz";
  Named got = name_for(uncovered, kSuffix, nullptr);
  ASSERT_TRUE(got.name);
  EXPECT_EQ(*got.name, std::string(room - 4, 'a') + kSuffix);
  EXPECT_EQ(got.err, truncation_warning(uncovered));

  // Shortening cuts the ".png" apart, so the suffix is appended.
  const std::string cut = std::string(room - 2, 'a') + ".png";
  got = name_for(cut, kSuffix, nullptr);
  ASSERT_TRUE(got.name);
  EXPECT_EQ(got.name->size(), 1023u);
  EXPECT_EQ(*got.name, std::string(room - 2, 'a') + ".p" + kSuffix);
}

TEST(OutputName, KeptDirectoryCanStillShortenTheBaseByOne) {
  // 1012 + 8 + 1 + 3 = 1024 keeps "out", but only 1011 characters of the
  // base fit beside "out/" and the suffix.
  const std::string input(1012, 'b');
  Named got = name_for(input, kSuffix, "out");
  ASSERT_TRUE(got.name);
  EXPECT_EQ(*got.name, "out/" + std::string(1011, 'b') + kSuffix);
  EXPECT_EQ(got.name->size(), 1023u);
  EXPECT_EQ(got.err, truncation_warning(input));
}

TEST(OutputName, BothWarningsInOrder) {
  const std::string suffix(1020, 's');
  Named got = name_for("a.png", suffix, "out");
  ASSERT_TRUE(got.name);
  EXPECT_EQ(*got.name, "a.p" + suffix);
  EXPECT_EQ(got.err, kDirIgnored + truncation_warning("a.png"));
}

TEST(OutputName, EmptyInputWithDirectoryNeverOverflows) {
  // 0 + 8 + 1 + 1015 passes the length test, but the directory, its
  // separator and the suffix alone would need 1024 characters.
  const std::string dir(1015, 'd');
  Named got = name_for("", kSuffix, dir.c_str());
  ASSERT_TRUE(got.name);
  EXPECT_EQ(*got.name, kSuffix);
  EXPECT_EQ(got.err, kDirIgnored);
}

TEST(OutputName, SuffixLength1022IsTheLongestThatWorks) {
  const std::string suffix(1022, 's');
  Named got = name_for("a.png", suffix, nullptr);
  ASSERT_TRUE(got.name);
  EXPECT_EQ(*got.name, "a" + suffix);
  EXPECT_EQ(got.err, truncation_warning("a.png"));

  for (size_t length : {1023u, 1024u, 5000u}) {
    Named refused = name_for("a.png", std::string(length, 's'), nullptr);
    EXPECT_FALSE(refused.name) << length;
    EXPECT_EQ(refused.err,
              "  error:  suffix too long for an output file name\n");
  }
}

TEST(OutputName, RepeatedCallsLeaveNoTrace) {
  // A long name that fills the buffer comes between short ones, which must
  // still get the directory part exactly once and nothing left over.
  const std::string long_input(1100, 'q');
  const std::string long_name = std::string(1015, 'q') + kSuffix;
  for (int round = 0; round < 3; ++round) {
    Named one = name_for("one.png", kSuffix, "out");
    EXPECT_EQ(one.name, "out/one-kv8.png");
    EXPECT_EQ(one.err, "");
    Named filled = name_for(long_input, kSuffix, "out");
    EXPECT_EQ(filled.name, long_name);
    EXPECT_EQ(filled.err, kDirIgnored + truncation_warning(long_input));
    Named two = name_for("two/2.png", kSuffix, "out");
    EXPECT_EQ(two.name, "out/2-kv8.png");
    EXPECT_EQ(two.err, "");
    EXPECT_EQ(name_for("three", "", nullptr).name, "three");
  }
}

TEST(OutputName, OutOfMemoryEndsTheProgram) {
  EXPECT_EXIT(
      {
        alloc_fail_at(1);
        make_output_name("a.png", kSuffix, nullptr);
      },
      testing::ExitedWithCode(1),
      "^  error:  out of memory, cannot allocate output file name\n$");
}

}  // namespace
}  // namespace tq
