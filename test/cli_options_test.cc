// SPDX-License-Identifier: MIT
// The command line of both programs: options, usage and version output,
// the batch over the operands, the summary and the exit status.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <climits>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

const char kUsage[] =
    "  usage:  tonaq [-vfhV][-e extension][-d dir][-s sample factor]"
    "[-n colours][input files]\n"
    "  options:\n"
    "     -v Verbose mode. Prints status messages.\n"
    "     -f Force ovewriting of files.\n"
    "     -s Sample factor. The neuquant algorithm samples pixels stepping by "
    "this value.\n"
    "     -n Number of colours the quantized image is to contain. "
    "Range: 2 to 256. Defaults to 256.\n"
    "     input files: The png files to be processed. Defaults to standard "
    "input if not specified.\n"
    "\n"
    "     -e Specify the new extension for quantized files. Default -kv8.png\n"
    "     -d Directory to put quantized images into.\n"
    "     -V Print version number and library versions.\n"
    "     -h Print this help.\n"
    "\n"
    "  Quantizes a 32-bit RGBA PNG image to an 8 bit RGBA palette PNG\n"
    "  using the neuquant algorithm. The output file name is the input file "
    "name\n"
    "  extended with \"-kv8.png\"\n";

const char kSampleFactor[] =
    "  sample factor must be 1 or greater. Default is 3.\n";

// The version is the project's, from CMake (TONAQ_VERSION).
std::string version_lines() {
  return std::string("tonaq ") + TONAQ_VERSION + "\n" +
         "   Compiled with libpng " +
         PNG_LIBPNG_VER_STRING + "; using libpng " +
         png_get_libpng_ver(nullptr) + ".\n" + "   Compiled with zlib " +
         ZLIB_VERSION + "; using zlib " + zlibVersion() + ".\n";
}

std::string too_many(int n) {
  return "  -n option requested " + std::to_string(n) +
         " colors.\n  PNG indexed images cannot contain more than 256 "
         "colours.\n  Setting the number of colours to 256!\n";
}

std::string too_few(int n) {
  return "  -n option requested " + std::to_string(n) +
         " colors, which is silly.\n  Setting number of colors to the "
         "minimum value of 1!\n";
}

// The scanner's line is headed by the program name, which the tests set
// to the program's path; "$0" in an expected text stands for it.
std::string invalid(const std::string& c) {
  return "$0: invalid option -- " + c + "\n";
}
std::string missing(const std::string& c) {
  return "$0: option requires an argument -- " + c + "\n";
}
std::string unknown(const std::string& c) {
  return "  unknown option or missing argument `-" + c + "'.\n";
}

std::string fill_program(std::string text, const std::string& program) {
  for (size_t at = text.find("$0"); at != std::string::npos;
       at = text.find("$0", at + program.size()))
    text.replace(at, 2, program);
  return text;
}

std::string cannot_open(const std::string& name) {
  return "  error: cannot open " + name + " for reading.";
}
std::string quantizing(const std::string& name) {
  return "  quantizing: " + name + " \n";
}

using Binary = std::string (*)();

class Cli : public testenv::InScratchDir<::testing::TestWithParam<Binary>> {
 protected:
  std::string program() const { return GetParam()(); }

  // Runs the program in the test's own directory, with POSIXLY_CORRECT
  // unset unless `options.env` sets something.
  testenv::Result run(const std::vector<std::string>& args,
                      testenv::RunOptions options = {}) {
    options.cwd = dir_;
    if (options.env.empty()) options.unset.push_back("POSIXLY_CORRECT");
    return testenv::run(program(), args, options);
  }
};

std::string binary_name(const ::testing::TestParamInfo<Binary>& info) {
  return info.param == &testenv::tonaq_bin ? "tonaq" : "tonaq_mt";
}

struct CliCase {
  std::vector<std::string> args;
  std::string err;  // "$0" stands for the program name
  int exit_code;
};

void expect_outcome(const testenv::Result& r, const CliCase& c,
                    const std::string& program) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.err, fill_program(c.err, program));
  EXPECT_EQ(r.out, "");
}

std::string label(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += "[" + a + "]";
  return text;
}

// Cases that end in the option loop or the sample-factor check, before any
// file is looked at. A trailing -h shows the clamp messages of -n alone.
TEST_P(Cli, OptionsEndBeforeAnyRun) {
  const std::string usage = kUsage;
  const std::vector<CliCase> cases = {
      {{"-h"}, usage, 0},
      {{"-V"}, version_lines(), 0},
      {{"-n", "300", "-h"}, too_many(300) + usage, 0},
      {{"-n", "2", "-h"}, usage, 0},
      {{"-n", "256", "-h"}, usage, 0},
      {{"-n", "1", "-h"}, too_few(1) + usage, 0},
      {{"-n", "0", "-h"}, too_few(0) + usage, 0},
      {{"-n", "abc", "-h"}, too_few(0) + usage, 0},
      {{"-n-5", "-h"}, too_few(-5) + usage, 0},
      {{"-n", "99999999999", "-h"}, too_many(INT_MAX) + usage, 0},
      {{"-n-99999999999", "-h"}, too_few(INT_MIN) + usage, 0},
      {{"-n", "300", "-n", "0", "-h"}, too_many(300) + too_few(0) + usage, 0},
      {{"-n", "-5"}, missing("n") + unknown("n") + usage, 1},
      {{"-n"}, missing("n") + unknown("n") + usage, 1},
      {{"-n", "-v", "-f"}, missing("n") + unknown("n") + usage, 1},
      {{"-e"}, missing("e") + unknown("e") + usage, 1},
      {{"-s", "0", "-h"}, usage, 0},
      {{"-s", "0", "-V"}, version_lines(), 0},
      {{"-s", "0"}, kSampleFactor, 1},
      {{"-s", "abc"}, kSampleFactor, 1},
      {{"-s-3", "in.png"}, kSampleFactor, 1},
      {{"-n", "300", "-s", "0"}, too_many(300) + kSampleFactor, 1},
      {{"-x"}, invalid("x") + unknown("x") + usage, 1},
      {{"--help"}, invalid("-") + unknown("-") + usage, 1},
      {{"-:"}, usage, 1},
      // Not printable: shown as the byte's value in hex.
      {{"-\xe9"}, invalid("\xe9") + "  unknown option character `\\xe9'.\n" +
                      usage, 1},
      {{"-\x01"}, invalid("\x01") + "  unknown option character `\\x1'.\n" +
                      usage, 1},
      // Whatever follows -h, -V or an error is never looked at.
      {{"-h", "-x"}, usage, 0},
      {{"-V", "-s", "0"}, version_lines(), 0},
      {{"-x", "-h"}, invalid("x") + unknown("x") + usage, 1},
      // Operands before options are not run first.
      {{"a.png", "-h", "b.png"}, usage, 0},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(label(c.args));
    expect_outcome(run(c.args), c, program());
  }
  EXPECT_TRUE(files().empty());
}

// Every operand that fails counts; the status stops at 255 so that 256
// failures do not read as success.
TEST_P(Cli, ExitStatusIsTheFailureCountCapped) {
  for (int count : {255, 256, 300}) {
    SCOPED_TRACE(count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
      args.push_back("missing-" + std::to_string(i) + ".png");
    testenv::Result r = run(args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(files().empty());
}

// Batches of inputs that cannot be opened, as the per-file run reports them.
TEST_P(Cli, BatchOfMissingInputs) {
  const std::string summary2 =
      "There were errors quantizing 2 files out of a total of 2 files.\n";
  const std::string summary3 =
      "There were errors quantizing 3 files out of a total of 3 files.\n";
  const std::string summary1 =
      "There were errors quantizing 1 file out of a total of 1 file.\n";
  const std::vector<CliCase> cases = {
      {{"-v", "a", "b"},
       quantizing("a") + cannot_open("a") + quantizing("b") +
           cannot_open("b") + summary2,
       2},
      // Options among the operands take effect before the first run, and
      // the inputs keep their order.
      {{"a", "-v", "b", "-f", "c"},
       quantizing("a") + cannot_open("a") + quantizing("b") +
           cannot_open("b") + quantizing("c") + cannot_open("c") + summary3,
       3},
      // Without -v: no progress and no summary.
      {{"a", "b"}, cannot_open("a") + cannot_open("b"), 2},
      // A lone "-" is a file name, and so is everything after "--".
      {{"-v", "-"}, quantizing("-") + cannot_open("-") + summary1, 1},
      {{"-v", "--", "-f"}, quantizing("-f") + cannot_open("-f") + summary1, 1},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(label(c.args));
    expect_outcome(run(c.args), c, program());
  }
  EXPECT_TRUE(files().empty());
}

TEST_P(Cli, PosixlyCorrectStopsAtTheFirstOperand) {
  testenv::RunOptions options;
  options.env = {"POSIXLY_CORRECT=1"};
  testenv::Result r = run({"a", "-v"}, options);
  expect_outcome(r, {{}, cannot_open("a") + cannot_open("-v"), 2}, program());
}

// -d and -e given twice: the last of each names the output, as the refusal
// of an existing output shows.
TEST_P(Cli, LastDirectoryAndSuffixWin) {
  testenv::write_text(at("in.png"), "");
  for (const char* sub : {"d1", "d2"})
    ASSERT_TRUE(std::filesystem::create_directory(at(sub)));
  testenv::write_text(at("d2/in.X2"), "keep");

  testenv::Result r =
      run({"-d", "d1", "-e", ".X1", "-d", "d2", "-e", ".X2", "in.png"});
  expect_outcome(r, {{}, "  error:  d2/in.X2 exists; not overwriting\n", 1},
                 program());
  EXPECT_TRUE(testenv::list_dir(at("d1")).empty());
  EXPECT_EQ(testenv::read_text(at("d2/in.X2")), "keep");
}

// A 4x4 RGBA image, half of it translucent.
std::string small_png() {
  std::vector<uint8_t> bytes = fixture::encode(fixture::test_picture({4, 4}));
  return {bytes.begin(), bytes.end()};
}

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Successful runs print their own verbose lines in between; only the
// entry's own lines are checked here.
TEST_P(Cli, StandardInputIsOneRun) {
  testenv::RunOptions options;
  options.stdin_data = small_png();
  testenv::Result r = run({"-v"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(starts_with(r.err, quantizing("stdin"))) << r.err;
  EXPECT_TRUE(
      ends_with(r.err, "No errors detected while quantizing 1 image.\n"))
      << r.err;
  EXPECT_TRUE(starts_with(r.out, "\x89PNG\r\n\x1a\n"));
  EXPECT_TRUE(files().empty());
}

TEST_P(Cli, SummaryCountsFailuresAmongSuccesses) {
  testenv::write_text(at("a.png"), small_png());
  testenv::write_text(at("c.png"), small_png());
  testenv::Result r = run({"-v", "a.png", "missing", "c.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(starts_with(r.err, quantizing("a.png"))) << r.err;
  EXPECT_NE(r.err.find(quantizing("missing") + cannot_open("missing") +
                       quantizing("c.png")),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(ends_with(
      r.err,
      "There were errors quantizing 1 file out of a total of 3 files.\n"))
      << r.err;
  EXPECT_EQ(testenv::list_dir(dir_, "-kv8.png"),
            (std::vector<std::string>{"a-kv8.png", "c-kv8.png"}));
}

INSTANTIATE_TEST_SUITE_P(Programs, Cli,
                         ::testing::Values(&testenv::tonaq_bin,
                                           &testenv::tonaq_mt_bin),
                         binary_name);

}  // namespace
