// SPDX-License-Identifier: MIT
// tonaq-mt is tonaq built with OpenMP: for every input and option it must
// write the same bytes and print the same messages, whatever the thread
// count, and its parallel loops never start a team at the sizes this
// program uses. tonaq itself links no OpenMP runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "png_fixture.h"
#include "test_env.h"

namespace {

using testenv::Result;
using testenv::RunOptions;

const char* const kThreadCounts[] = {"1", "2", "8"};

// Runs both programs over `inputs` with `options`, each into its own output
// folder, and expects the same exit status, standard error and files.
void expect_identical(const std::vector<std::string>& inputs,
                      const std::vector<std::string>& options) {
  std::string root = testenv::make_temp_dir();
  std::vector<std::string> args = options;
  args.push_back("-v");
  args.push_back("-d");
  args.push_back(root + "/single");
  args.insert(args.end(), inputs.begin(), inputs.end());
  testenv::run("/bin/mkdir", {root + "/single"});
  Result single = testenv::run(testenv::tonaq_bin(), args);
  std::vector<std::string> names = testenv::list_dir(root + "/single");
  ASSERT_FALSE(names.empty()) << single.err;

  for (const char* threads : kThreadCounts) {
    std::string dir = root + "/mt" + threads;
    testenv::run("/bin/mkdir", {dir});
    std::vector<std::string> mt_args = args;
    mt_args[options.size() + 2] = dir;
    RunOptions env;
    env.env = {std::string("OMP_NUM_THREADS=") + threads};
    Result mt = testenv::run(testenv::tonaq_mt_bin(), mt_args, env);
    SCOPED_TRACE(std::string("OMP_NUM_THREADS=") + threads);
    EXPECT_EQ(mt.exit_code, single.exit_code);
    EXPECT_EQ(mt.err, single.err);
    ASSERT_EQ(testenv::list_dir(dir), names);
    for (const std::string& name : names)
      EXPECT_TRUE(testenv::read_text(dir + "/" + name) ==
                  testenv::read_text(root + "/single/" + name))
          << name << " differs";
  }
}

TEST(ThreadedBuild, HelpAndVersionAreIdentical) {
  for (const char* option : {"-h", "-V", "-x"}) {
    Result single = testenv::run(testenv::tonaq_bin(), {option});
    Result mt = testenv::run(testenv::tonaq_mt_bin(), {option});
    EXPECT_EQ(mt.exit_code, single.exit_code) << option;
    // The scanner heads its line with the program name, which differs.
    std::string expected = single.err;
    for (size_t at = expected.find(testenv::tonaq_bin()); at != std::string::npos;
         at = expected.find(testenv::tonaq_bin(), at + 1))
      expected.replace(at, testenv::tonaq_bin().size(), testenv::tonaq_mt_bin());
    EXPECT_EQ(mt.err, expected) << option;
    EXPECT_EQ(mt.out, "") << option;
  }
}

TEST(ThreadedBuild, GeneratedImagesAreIdenticalAtEverySetting) {
  std::string dir = testenv::make_temp_dir();
  std::vector<std::string> inputs;
  struct Shape { uint32_t width, height; bool interlaced; };
  const Shape shapes[] = {{320, 240, false}, {257, 199, true}, {1200, 3, false}};
  uint32_t seed = 1;
  for (const Shape& s : shapes) {
    std::string path = dir + "/g" + std::to_string(seed) + ".png";
    fixture::write_file(path, fixture::encode(fixture::gradient_image(
                                  {s.width, s.height, 6, s.interlaced}, seed++)));
    inputs.push_back(path);
  }
  const std::vector<std::vector<std::string>> settings = {
      {}, {"-n", "2", "-s", "10"}, {"-n", "16", "-s", "1"},
      {"-n", "64", "-s", "3"}, {"-n", "256", "-s", "1"}};
  for (const auto& options : settings) {
    SCOPED_TRACE(options.empty() ? "defaults" : options[1] + " " + options[3]);
    expect_identical(inputs, options);
  }
}

TEST(ThreadedBuild, PngSuiteIsIdentical) {
  REQUIRE_SHARED(suite, "testdata/pngsuite");
  std::vector<std::string> inputs;
  for (const std::string& name : testenv::list_dir(suite, ".png"))
    inputs.push_back(suite + "/" + name);  // corrupt files fail the same way
  expect_identical(inputs, {});
  expect_identical(inputs, {"-n", "16", "-s", "1"});
}

TEST(ThreadedBuild, OnlyTheThreadedProgramLinksOpenMp) {
  auto needed = [](const std::string& binary) {
    Result r = testenv::run("/usr/bin/readelf", {"-d", binary});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  std::string single = needed(testenv::tonaq_bin());
  std::string mt = needed(testenv::tonaq_mt_bin());
  ASSERT_NE(single.find("libpng"), std::string::npos) << single;
  EXPECT_EQ(single.find("libgomp"), std::string::npos) << single;
  EXPECT_EQ(single.find("libomp"), std::string::npos) << single;
  // GCC's runtime or LLVM's, depending on the compiler.
  EXPECT_TRUE(mt.find("libgomp") != std::string::npos ||
              mt.find("libomp") != std::string::npos)
      << mt;
}

// The programs' code throws nothing and uses no C++ runtime facility
// (std::mutex, std::thread, guarded statics, new, type information), so
// neither program loads a C++ runtime library: that was a third of their
// start-up. tonaq-mt's batch runs on POSIX threads. A sanitized build
// brings its own.
TEST(ThreadedBuild, TheProgramsLoadNoCppRuntime) {
  if (TONAQ_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime links the C++ runtime itself";
  for (const std::string& program : {testenv::tonaq_bin(), testenv::tonaq_mt_bin()}) {
    Result r = testenv::run("/usr/bin/readelf", {"-d", program});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NE(r.out.find("libpng"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libstdc++"), std::string::npos) << program << ": " << r.out;
    EXPECT_EQ(r.out.find("libc++"), std::string::npos) << program << ": " << r.out;
  }
}

// The trap is preloaded: a program that starts a team dies with status 86;
// tonaq-mt, whose loops stay inline at every palette size and radius, runs
// through.
TEST(ThreadedBuild, ParallelLoopsNeverStartATeam) {
  const std::string preload = testenv::preload_setting(GOMP_TRAP_LIB);
  if (preload.empty())
    GTEST_SKIP() << "the sanitizer runtime must come first and cannot be "
                    "named here; no preloading";
  RunOptions trapped;
  trapped.env = {preload, "OMP_NUM_THREADS=8"};
  Result probe = testenv::run(OMP_PROBE_BIN, {}, trapped);
  ASSERT_EQ(probe.exit_code, 86) << "the trap does not catch team starts";

  std::string dir = testenv::make_temp_dir();
  std::string input = dir + "/in.png";
  fixture::write_file(input, fixture::encode(fixture::gradient_image({200, 150}, 7)));
  for (const char* colours : {"2", "31", "256"}) {
    for (const char* factor : {"1", "10"}) {
      Result r = testenv::run(testenv::tonaq_mt_bin(),
                              {"-f", "-n", colours, "-s", factor, input},
                              trapped);
      EXPECT_EQ(r.exit_code, 0) << colours << " " << factor << ": " << r.err;
    }
  }
}

}  // namespace
