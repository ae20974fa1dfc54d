// SPDX-License-Identifier: MIT
// Many processes over one directory, as a parallel batch job runs them:
// every output complete and the same as from one sequential run, no
// temporary file left, and the existence refusal holding under the race.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

using Files = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

const int kFiles = 200;

// Small images of varied size, type and interlacing, so that the outputs
// differ from one another.
fixture::Image varied_image(int k) {
  const fixture::Layout layout = {3 + static_cast<uint32_t>(k % 17),
                                  2 + static_cast<uint32_t>(k % 11),
                                  k % 3 == 0 ? 2 : 6, k % 4 == 1};
  return fixture::noise_image(layout, static_cast<uint32_t>(k) * 2654435761u);
}

std::string input_name(int k) {
  std::string name = "f000.png";
  for (int i = 3; i > 0; --i, k /= 10) name[i] = static_cast<char>('0' + k % 10);
  return name;
}

std::string output_name(int k) {
  return input_name(k).substr(0, 4) + "-kv8.png";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  std::sort(result.begin(), result.end());
  return result;
}

bool has_temporary(const Files& files) {
  return std::any_of(files.begin(), files.end(), [](const std::string& name) {
    return name.find(".tonaq-") != std::string::npos;
  });
}

class CliConcurrencyTest : public testenv::InScratchDir<> {
 protected:

  // xargs -0 -n 4 -P 16 over the inputs; one exit status per process on
  // standard output.
  testenv::Result parallel_batch(const std::vector<std::string>& options) {
    std::string names;
    for (int k = 0; k < kFiles; ++k) names += input_name(k) + '\0';
    std::vector<std::string> args = {"-0", "-n", "4", "-P", "16", "/bin/sh",
                                     "-c", "\"$0\" \"$@\"; echo \"$?\"",
                                     testenv::tonaq_bin()};
    args.insert(args.end(), options.begin(), options.end());
    testenv::RunOptions run_options;
    run_options.cwd = dir_;
    run_options.stdin_data = names;
    return testenv::run("/usr/bin/xargs", args, run_options);
  }
};

TEST_F(CliConcurrencyTest, ParallelBatchesMatchASequentialRun) {
  std::vector<std::string> sequential = {"-d", "seq"};
  for (int k = 0; k < kFiles; ++k) {
    fixture::write_file(at(input_name(k)), fixture::encode(varied_image(k)));
    sequential.push_back(input_name(k));
  }
  ASSERT_EQ(mkdir(at("seq").c_str(), 0755), 0);
  testenv::RunOptions here;
  here.cwd = dir_;
  testenv::Result reference = testenv::run(testenv::tonaq_bin(), sequential, here);
  ASSERT_EQ(reference.exit_code, 0) << reference.err;

  const std::vector<std::string> all_ok(kFiles / 4, "0");
  auto check_outputs = [&](const char* pass) {
    SCOPED_TRACE(pass);
    Files files = testenv::list_dir(dir_);
    EXPECT_FALSE(has_temporary(files));
    EXPECT_EQ(files.size(), 2u * kFiles + 1);  // inputs, outputs, seq
    for (int k = 0; k < kFiles; ++k) {
      Bytes bytes = fixture::read_file(at(output_name(k)));
      std::optional<fixture::Image> image = fixture::decode(bytes);
      ASSERT_TRUE(image) << output_name(k);
      EXPECT_EQ(image->width, varied_image(k).width);
      ASSERT_EQ(bytes, fixture::read_file(at("seq/" + output_name(k))))
          << output_name(k);
    }
  };

  testenv::Result first = parallel_batch({});
  EXPECT_EQ(lines(first.out), all_ok);
  EXPECT_EQ(first.err, "");
  check_outputs("first pass");

  // Without -f every file is refused, each process counts its four, and
  // no output is touched.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (int k = 0; k < kFiles; ++k)
    ASSERT_EQ(utimensat(AT_FDCWD, at(output_name(k)).c_str(), old_times, 0), 0);
  testenv::Result refused = parallel_batch({});
  EXPECT_EQ(lines(refused.out), std::vector<std::string>(kFiles / 4, "4"));
  std::vector<std::string> refusals;
  for (int k = 0; k < kFiles; ++k)
    refusals.push_back("  error:  " + output_name(k) + " exists; not overwriting");
  EXPECT_EQ(lines(refused.err), refusals);
  for (int k = 0; k < kFiles; ++k) {
    struct stat st;
    ASSERT_EQ(stat(at(output_name(k)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << output_name(k);
  }
  check_outputs("refused pass");

  testenv::Result forced = parallel_batch({"-f"});
  EXPECT_EQ(lines(forced.out), all_ok);
  EXPECT_EQ(forced.err, "");
  check_outputs("forced pass");
}

// Noise, or colours in long runs that compress well.
fixture::Image rgb_image(uint32_t side, bool smooth) {
  if (!smooth) return fixture::noise_image({side, side, 2}, 99);
  return fixture::make_image({side, side, 2}, [](uint32_t x, uint32_t y) {
    auto channel = [&](uint32_t c) { return uint16_t((y * (c + 1) + x / 64) % 256); };
    return fixture::Pixel{channel(0), channel(1), channel(2)};
  });
}

// Two processes on one output name (two inputs of the same base name, one
// slow with a small result, one quick with a large one): without -f one
// wins and the other is refused, since a complete file never replaces
// another; with -f both finish and the name holds one of the two files
// whole. Never a mix of the two, never a temporary file.
TEST_F(CliConcurrencyTest, TwoRunsOnOneNameNeverClobber) {
  for (const char* sub : {"slow", "quick", "out"})
    ASSERT_EQ(mkdir(at(sub).c_str(), 0755), 0);
  fixture::write_file(at("slow/in.png"), fixture::encode(rgb_image(300, true)));
  fixture::write_file(at("quick/in.png"), fixture::encode(rgb_image(100, false)));
  testenv::RunOptions here;
  here.cwd = dir_;
  std::vector<Bytes> complete;
  for (const char* input : {"slow/in.png", "quick/in.png"}) {
    testenv::Result r =
        testenv::run(testenv::tonaq_bin(), {"-f", "-s", "1", "-d", "out", input}, here);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    complete.push_back(fixture::read_file(at("out/in-kv8.png")));
  }
  ASSERT_LT(complete[0].size(), complete[1].size());

  const std::string script =
      "(\"$0\" \"$@\" slow/in.png; echo $?) & "
      "(\"$0\" \"$@\" quick/in.png; echo $?) & wait";
  for (int round = 0; round < 12; ++round) {
    bool force = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (force ? " with -f" : ""));
    ASSERT_EQ(unlink(at("out/in-kv8.png").c_str()), 0);
    std::vector<std::string> args = {"-c", script, testenv::tonaq_bin(),
                                     "-s", "1", "-d", "out"};
    if (force) args.push_back("-f");
    testenv::Result r = testenv::run("/bin/sh", args, here);
    if (force) {
      EXPECT_EQ(lines(r.out), (std::vector<std::string>{"0", "0"}));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(lines(r.out), (std::vector<std::string>{"0", "1"}));
      EXPECT_EQ(r.err, "  error:  out/in-kv8.png exists; not overwriting\n");
    }
    EXPECT_EQ(testenv::list_dir(at("out")), Files{"in-kv8.png"});
    Bytes result = fixture::read_file(at("out/in-kv8.png"));
    EXPECT_TRUE(result == complete[0] || result == complete[1])
        << "the name holds neither complete file";
  }
}

}  // namespace
