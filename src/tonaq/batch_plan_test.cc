// SPDX-License-Identifier: MIT
// Which files of a batch wait for the earlier ones, over real files, links
// and folders in a scratch folder.
#include "tonaq/batch_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_env.h"

namespace tq {
namespace {

using Names = std::vector<std::string>;
using Links = std::vector<std::pair<std::string, std::string>>;

// Builds a small tree of real files and links for each case, runs plan_batch over it and compares
// the wait flags. Each case lists what to create, then the inputs and outputs in command-line
// order, then the flags expected. The names are turned into paths and then into the pointer arrays
// that plan_batch takes. Nothing is converted: the plan depends on what the names lead to when it
// is made.
struct PlanCase {
  const char* name;
  Names files;       // regular files made first
  Names dirs;        // folders
  Links hard_links;  // {new name, existing file}
  Links symlinks;    // {new name, target}
  Names inputs;
  Names outputs;  // "" for an output name that could not be made
  bool force;
  // One flag for each input, in order. Where -f replaces a symbolic link, the expected flags are
  // false, true, false: the first file's output is the link, so the second waits for it, and the
  // third need not be marked since it cannot start before the second.
  std::vector<bool> waits;
};

// Makes a failing case show its name in the test output rather than a dump of its bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class BatchPlanTest
    : public testenv::InScratchDir<testing::TestWithParam<PlanCase>> {};

TEST_P(BatchPlanTest, MarksTheFilesThatMayOpenAnEarlierFilesOutput) {
  const PlanCase& c = GetParam();
  // Folders come first, since some files are made inside them, such as a/x.png.
  for (const std::string& d : c.dirs) ASSERT_EQ(mkdir(at(d).c_str(), 0755), 0);
  for (const std::string& f : c.files) testenv::write_text(at(f), "x");
  // A hard link needs its file to exist already, so this follows the writing of the files.
  for (const auto& [name, file] : c.hard_links)
    ASSERT_EQ(link(at(file).c_str(), at(name).c_str()), 0);
  // The target is stored as written, without at(), so a relative one is resolved from the folder
  // that holds the link: "here" with the target "." leads back to that folder.
  for (const auto& [name, target] : c.symlinks)
    ASSERT_EQ(symlink(target.c_str(), at(name).c_str()), 0);

  ASSERT_EQ(c.inputs.size(), c.outputs.size());
  Names inputs, outputs;
  std::vector<const char*> input_ptrs, output_ptrs;
  for (const std::string& name : c.inputs) inputs.push_back(at(name));
  // An unnamed output still takes a place in the list, which keeps outputs and inputs at the same
  // index.
  for (const std::string& name : c.outputs)
    outputs.push_back(name.empty() ? "" : at(name));
  // The pointers are taken once both lists are complete. Taken while the lists still grew, they
  // could dangle, because a reallocation moves the strings and short ones hold their characters
  // inside themselves.
  for (size_t i = 0; i < inputs.size(); ++i) {
    input_ptrs.push_back(inputs[i].c_str());
    // plan_batch knows an output without a name by a null pointer, not by empty text.
    output_ptrs.push_back(c.outputs[i].empty() ? nullptr : outputs[i].c_str());
  }
  const int count = static_cast<int>(inputs.size());
  // std::vector<bool> packs its flags and has no bool array to hand out, so the plan writes into a
  // plain array, which is copied into a vector for the comparison.
  std::unique_ptr<bool[]> waits(new bool[count + 1]);
  ASSERT_TRUE(plan_batch(input_ptrs.data(), output_ptrs.data(), count, c.force,
                         waits.get()));
  std::vector<bool> got(waits.get(), waits.get() + count);
  EXPECT_EQ(got, c.waits);
}

// One case a row group, laid out by hand: files, dirs, hard links, symlinks;
// inputs, outputs, force; waits.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Batches, BatchPlanTest,
    testing::Values(
        PlanCase{"independent files",
                 {"a.png", "b.png"}, {}, {}, {},
                 {"a.png", "b.png"}, {"a-kv8.png", "b-kv8.png"}, false,
                 {false, false}},
        PlanCase{"an input that an earlier file writes",
                 {"a.png"}, {}, {}, {},
                 {"a.png", "a-kv8.png"}, {"a-kv8.png", "a-kv8-kv8.png"}, false,
                 {false, true}},
        PlanCase{"a missing input",
                 {"a.png"}, {}, {}, {},
                 {"gone.png", "a.png"}, {"gone-kv8.png", "a-kv8.png"}, false,
                 {true, false}},
        PlanCase{"one file twice, in place with -f",
                 {"a.png"}, {}, {}, {},
                 {"a.png", "a.png"}, {"a.png", "a.png"}, true,
                 {false, true}},
        PlanCase{"one file twice, in place without -f (both refused)",
                 {"a.png"}, {}, {}, {},
                 {"a.png", "a.png"}, {"a.png", "a.png"}, false,
                 {false, false}},
        PlanCase{"a hard link to an output that -f replaces",
                 {"a.png", "a-kv8.png"}, {}, {{"h.png", "a-kv8.png"}}, {},
                 {"a.png", "h.png"}, {"a-kv8.png", "h-kv8.png"}, true,
                 {false, true}},
        PlanCase{"a symbolic link to an output that -f replaces",
                 {"a.png", "a-kv8.png"}, {}, {}, {{"s.png", "a-kv8.png"}},
                 {"a.png", "s.png"}, {"a-kv8.png", "s-kv8.png"}, true,
                 {false, true}},
        PlanCase{"an output that -f replaces, reached through a folder link",
                 {"a.png", "a-kv8.png"}, {}, {}, {{"here", "."}},
                 {"a.png", "here/a-kv8.png"},
                 {"a-kv8.png", "here/a-kv8-kv8.png"}, true,
                 {false, true}},
        PlanCase{"a link to an existing output without -f (refused)",
                 {"a.png", "a-kv8.png"}, {}, {{"h.png", "a-kv8.png"}}, {},
                 {"a.png", "h.png"}, {"a-kv8.png", "h-kv8.png"}, false,
                 {false, false}},
        PlanCase{"-f replacing a symbolic link",
                 {"a.png", "b.png", "c.png"}, {"d"}, {}, {{"a-kv8.png", "d"}},
                 {"a.png", "b.png", "c.png"},
                 {"a-kv8.png", "b-kv8.png", "c-kv8.png"}, true,
                 {false, true, false}},
        PlanCase{"two inputs writing one output",
                 {"a/x.png", "b/x.png"}, {"a", "b", "out"}, {}, {},
                 {"a/x.png", "b/x.png"}, {"out/x-kv8.png", "out/x-kv8.png"},
                 false, {false, false}},
        PlanCase{"an output folder that does not exist",
                 {"a.png", "b.png"}, {}, {}, {},
                 {"a.png", "b.png"}, {"none/a-kv8.png", "b-kv8.png"}, false,
                 {true, false}},
        PlanCase{"an output name that could not be made",
                 {"a.png"}, {}, {}, {},
                 {"a.png"}, {""}, false, {true}}));
// clang-format on

}  // namespace
}  // namespace tq
