// SPDX-License-Identifier: MIT
// tonaq-mt converts up to TONAQ_JOBS files at once, with the serial result:
// for every batch below, the files it leaves (names, modes, bytes), its
// standard output, standard error and exit status are those of tonaq, at
// every setting of the variable; a bad value adds one warning line first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuse_mount.h"
#include "png_fixture.h"
#include "test_env.h"

namespace {

using Args = std::vector<std::string>;

const char kBadValue[] = "2x";
const char kBadValueWarning[] =
    "  warning:  TONAQ_JOBS=2x is not a number of jobs; converting one file "
    "at a time\n";

// A folder's content, for comparing what two runs left: every entry under
// it by relative path, with its type, mode and content (a link's target).
std::map<std::string, std::string> tree_of(const std::string& root,
                                           const std::string& sub = "") {
  std::map<std::string, std::string> tree;
  for (const std::string& name : testenv::list_dir(root + "/" + sub)) {
    const std::string relative = sub.empty() ? name : sub + "/" + name;
    const std::string path = root + "/" + relative;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      tree[relative] = "folder " + mode;
      auto inner = tree_of(root, relative);
      tree.insert(inner.begin(), inner.end());
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      tree[relative] = "link " + std::string(target, n > 0 ? n : 0);
    } else {
      tree[relative] = "file " + mode + " " + testenv::read_text(path);
    }
  }
  return tree;
}

// What a batch's files are made of.
fixture::Image big() { return fixture::gradient_image({360, 280, 6, false}, 1); }
fixture::Image noisy() { return fixture::noise_image({40, 30, 2, false}, 2); }
fixture::Image laced() { return fixture::gradient_image({64, 48, 6, true}, 3); }
fixture::Image few_colours() { return fixture::test_picture({12, 12}); }

fixture::Animation animation() {
  fixture::Animation a;
  a.default_image = fixture::gradient_image({24, 24, 6, false}, 4);
  for (uint32_t k = 0; k < 3; ++k) {
    fixture::Frame frame;
    frame.image = fixture::gradient_image({24 - 4 * k, 24 - 4 * k, 6, false}, 5 + k);
    frame.x_offset = 2 * k;
    a.frames.push_back(frame);
  }
  return a;
}

// A scratch folder that a case fills before each run.
class Folder {
 public:
  explicit Folder(std::string dir) : dir_(std::move(dir)) {}
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void png(const std::string& name, const fixture::Image& image) const {
    fixture::write_file(at(name), fixture::encode(image));
  }
  void bytes(const std::string& name, const std::vector<uint8_t>& data) const {
    fixture::write_file(at(name), data);
  }
  void text(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    testenv::write_text(at(name), text);
    chmod(at(name).c_str(), mode);
  }
  void folder(const std::string& name) const { mkdir(at(name).c_str(), 0755); }
  void link(const std::string& name, const std::string& target) const {
    ASSERT_EQ(symlink(target.c_str(), at(name).c_str()), 0);
  }
  // The usual inputs: a large image first, then small, damaged and
  // unreadable ones.
  void mixed() const {
    png("big.png", big());
    png("noisy.png", noisy());
    png("laced.png", laced());
    png("few.png", few_colours());
    std::vector<uint8_t> damaged = fixture::encode(fixture::noise_image({50, 50, 6, false}, 6));
    damaged.resize(damaged.size() * 3 / 5);
    bytes("damaged.png", damaged);
    text("text.png", "this is not a PNG\n");
    bytes("anim.png", fixture::encode_animation(animation()));
    folder("sub");
  }

 private:
  std::string dir_;
};

struct BatchCase {
  const char* name;
  void (*setup)(const Folder& folder);
  Args args;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

void mixed(const Folder& f) { f.mixed(); }

const Args kMixedFiles = {"big.png",  "damaged.png", "noisy.png", "text.png",
                          "missing.png", "anim.png", "sub",       "laced.png",
                          "few.png"};

Args with(Args options, const Args& files) {
  options.insert(options.end(), files.begin(), files.end());
  return options;
}

// Many small files of varied sizes, more than the jobs.
std::string many_name(int k) {
  std::string name = "m";
  name += std::to_string(k);
  name += ".png";
  return name;
}

void many(const Folder& f) {
  for (int k = 0; k < 24; ++k)
    f.png(many_name(k),
          fixture::gradient_image({static_cast<uint32_t>(20 + 37 * (k % 7)),
                                   static_cast<uint32_t>(16 + 23 * (k % 5)), 6,
                                   k % 4 == 3},
                                  100 + k));
}

Args many_files() {
  Args files;
  for (int k = 0; k < 24; ++k) files.push_back(many_name(k));
  return files;
}

// The usual files and an old output of noisy.png, of a mode of its own.
void with_old_output(const Folder& f) {
  f.mixed();
  f.text("noisy-kv8.png", "old", 0640);
}

// a/x.png and b/x.png, whose outputs in one folder have one name.
void one_name_in_two_folders(const Folder& f) {
  f.folder("a");
  f.folder("b");
  f.folder("out");
  f.png("a/x.png", big());
  f.png("b/x.png", noisy());
  f.png("b/y.png", laced());
}

const BatchCase kCases[] = {
    {"good, damaged, non-PNG, missing and animated files", mixed,
     with({}, kMixedFiles)},
    {"good, damaged, non-PNG, missing and animated files, -v", mixed,
     with({"-v"}, kMixedFiles)},
    {"an existing output, without -f", with_old_output,
     {"-v", "big.png", "noisy.png", "laced.png"}},
    {"an existing output, with -f", with_old_output,
     {"-v", "-f", "big.png", "noisy.png", "laced.png"}},
    {"two inputs writing one output with -d", one_name_in_two_folders,
     {"-v", "-d", "out", "a/x.png", "b/x.png", "b/y.png"}},
    {"two inputs writing one output with -d, with -f", one_name_in_two_folders,
     {"-v", "-f", "-d", "out", "a/x.png", "b/x.png", "b/y.png"}},
    {"two inputs writing one output, the second damaged",
     [](const Folder& f) {
       f.mixed();
       f.folder("a");
       f.png("a/x.png", big());
       f.bytes("x.png", {0x89, 'P', 'N', 'G'});
     },
     {"-v", "-d", "sub", "a/x.png", "x.png", "noisy.png"}},
    {"one output reached through two names of its folder",
     [](const Folder& f) {
       f.mixed();
       f.link("here", ".");
     },
     {"-v", "big.png", "here/big.png", "noisy.png"}},
    {"one file named twice", mixed,
     {"-v", "noisy.png", "big.png", "noisy.png", "laced.png"}},
    {"one file named twice, without -v", mixed,
     {"noisy.png", "big.png", "noisy.png", "laced.png"}},
    {"one file named twice, with -f", mixed,
     {"-v", "-f", "noisy.png", "big.png", "noisy.png"}},
    {"an input that an earlier file writes", mixed,
     {"-v", "big.png", "big-kv8.png", "noisy.png", "noisy-kv8.png"}},
    {"an input that an earlier file replaces, through a link",
     [](const Folder& f) {
       f.mixed();
       f.png("noisy-kv8.png", laced());
       f.link("link.png", "noisy-kv8.png");
     },
     {"-v", "-f", "noisy.png", "link.png", "big.png"}},
    {"in place with -f -e .png, one file twice", mixed,
     {"-v", "-f", "-e", ".png", "noisy.png", "big.png", "noisy.png", "few.png"}},
    {"-n 16 -s 10", mixed, with({"-n", "16", "-s", "10"}, kMixedFiles)},
    {"-n 16 -s 10, -v", mixed, with({"-v", "-n", "16", "-s", "10"}, kMixedFiles)},
    {"more files than jobs", many, with({"-v"}, many_files())},
};

struct Outcome {
  testenv::Result result;
  std::map<std::string, std::string> tree;
};

// Options that run a program in `dir` with TONAQ_JOBS set to `jobs`
// (null: unset).
testenv::RunOptions in_folder_with_jobs(const std::string& dir, const char* jobs) {
  testenv::RunOptions options;
  options.cwd = dir;
  if (jobs) {
    options.env = {std::string("TONAQ_JOBS=") + jobs};
  } else {
    options.unset = {"TONAQ_JOBS"};
  }
  return options;
}

// Runs `program` on the case in a fresh folder, with TONAQ_JOBS set to
// `jobs` (null: unset).
Outcome run_case(const std::string& program, const BatchCase& c, const char* jobs) {
  const std::string dir = testenv::make_temp_dir();
  Folder folder(dir);
  c.setup(folder);
  const testenv::RunOptions options = in_folder_with_jobs(dir, jobs);
  Outcome run;
  run.result = testenv::run(program, c.args, options);
  run.tree = tree_of(dir);
  return run;
}

class BatchTest : public testing::TestWithParam<BatchCase> {};

TEST_P(BatchTest, EverySettingGivesTheSerialResult) {
  const BatchCase& c = GetParam();
  const Outcome serial = run_case(testenv::tonaq_bin(), c, nullptr);
  // Each case fails some file or refuses one; a batch that went wrong
  // the same way in both programs would show nothing here.
  ASSERT_NE(serial.result.err, "");
  // tonaq ignores the variable; tonaq-mt unset, at 1, 2, 15 and a bad value.
  const std::pair<bool, const char*> runs[] = {
      {false, "15"}, {false, kBadValue}, {true, nullptr}, {true, "1"},
      {true, "2"},   {true, "15"},       {true, kBadValue}};
  for (const auto& [mt, jobs] : runs) {
    SCOPED_TRACE(std::string(mt ? "tonaq-mt" : "tonaq") + ", TONAQ_JOBS " +
                 (jobs ? std::string("=") + jobs : "unset"));
    const Outcome run =
        run_case(mt ? testenv::tonaq_mt_bin() : testenv::tonaq_bin(), c, jobs);
    std::string expected_err = serial.result.err;
    if (mt && jobs == kBadValue) expected_err = kBadValueWarning + expected_err;
    EXPECT_EQ(run.result.err, expected_err);
    EXPECT_EQ(run.result.exit_code, serial.result.exit_code);
    EXPECT_EQ(run.result.out, serial.result.out);
    for (const auto& [name, entry] : serial.tree)
      EXPECT_EQ(run.tree.count(name), 1u) << name << " is missing";
    for (const auto& [name, entry] : run.tree) {
      auto it = serial.tree.find(name);
      if (it == serial.tree.end()) {
        ADD_FAILURE() << name << " is extra";
      } else if (it->second != entry) {
        ADD_FAILURE() << name << " differs";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchTest, testing::ValuesIn(kCases));

// Filter mode is one file whatever the setting: the same bytes out.
TEST(Batch, FilterModeIsOneFile) {
  const std::string dir = testenv::make_temp_dir();
  Folder(dir).png("big.png", big());
  testenv::RunOptions options;
  options.stdin_file = dir + "/big.png";
  options.unset = {"TONAQ_JOBS"};
  testenv::Result serial = testenv::run(testenv::tonaq_bin(), {"-v"}, options);
  ASSERT_EQ(serial.exit_code, 0) << serial.err;
  for (const char* jobs : {"0", "15"}) {
    options.env = {std::string("TONAQ_JOBS=") + jobs};
    testenv::Result mt = testenv::run(testenv::tonaq_mt_bin(), {"-v"}, options);
    EXPECT_EQ(mt.exit_code, 0) << jobs;
    EXPECT_EQ(mt.err, serial.err) << jobs;
    EXPECT_TRUE(mt.out == serial.out) << jobs;
  }
}

// A value that is not a whole number is said first, whatever follows:
// help, version, a usage error, filter mode. tonaq never reads it.
TEST(Batch, ABadValueIsOneWarningLineBeforeAnythingElse) {
  const std::string dir = testenv::make_temp_dir();
  Folder(dir).png("few.png", few_colours());
  for (const char* value : {"two", "-1", " 3", "1.5", "\xff"}) {
    const std::string warning = std::string("  warning:  TONAQ_JOBS=") + value +
                                " is not a number of jobs; converting one "
                                "file at a time\n";
    for (const Args& args : {Args{"-V"}, Args{"-h"}, Args{"-s", "0"},
                             Args{"-v", "few.png"}, Args{"-v"}}) {
      SCOPED_TRACE(std::string("TONAQ_JOBS=") + value + " " + args[0]);
      testenv::RunOptions options;
      options.cwd = dir;
      options.stdin_file = dir + "/few.png";
      options.env = {std::string("TONAQ_JOBS=") + value};
      testenv::Result single = testenv::run(testenv::tonaq_bin(), args, options);
      unlink((dir + "/few-kv8.png").c_str());
      testenv::Result mt = testenv::run(testenv::tonaq_mt_bin(), args, options);
      EXPECT_EQ(mt.err, warning + single.err);
      EXPECT_EQ(mt.exit_code, single.exit_code);
      EXPECT_TRUE(mt.out == single.out);
      EXPECT_EQ(single.err.find("TONAQ_JOBS"), std::string::npos);
      unlink((dir + "/few-kv8.png").c_str());
    }
  }
}

// ---- Signals during a batch of 15 files in flight ----

const int kInFlight = 15;

bool is_hidden_temporary(const std::string& name) {
  return name.find(".tonaq-") != std::string::npos;
}

// A file refused at its turn has its converted output removed; where the
// hidden temporary name cannot be removed (the named fallback, unlinkat
// failing), the refusal says so before its error, as a failed file does.
// tonaq refuses the file before making anything, so that line is the only
// difference.
TEST(Batch, AHiddenNameLeftByARefusalAtTheTurnIsSaid) {
  const std::string preload = testenv::preload_setting(CALL_LOG_LIB);
  if (preload.empty()) GTEST_SKIP() << "the sanitizer runtime cannot be named; no preloading";
  const std::string dir = testenv::make_temp_dir();
  Folder f(dir);
  f.folder("a");
  f.folder("b");
  f.folder("out");
  // Long enough that b/x.png is converted before a/x.png takes the name.
  f.png("a/x.png", fixture::gradient_image({900, 700, 6, false}, 1));
  f.png("b/x.png", noisy());
  const Args args = {"-v", "-d", "out", "a/x.png", "b/x.png"};
  testenv::RunOptions options = in_folder_with_jobs(dir, nullptr);
  options.env = {preload, "TONAQ_FAULTS=o_tmpfile=EOPNOTSUPP,unlinkat=EIO"};
  const testenv::Result serial = testenv::run(testenv::tonaq_bin(), args, options);
  ASSERT_EQ(testenv::list_dir(f.at("out")), (std::vector<std::string>{"x-kv8.png"}));
  ASSERT_EQ(unlink(f.at("out/x-kv8.png").c_str()), 0);

  options.env.push_back("TONAQ_JOBS=2");
  const testenv::Result mt = testenv::run(testenv::tonaq_mt_bin(), args, options);
  std::vector<std::string> left = testenv::list_dir(f.at("out"));
  ASSERT_EQ(left.size(), 2u);
  const std::string hidden = left[0] == "x-kv8.png" ? left[1] : left[0];
  EXPECT_TRUE(is_hidden_temporary(hidden)) << hidden;
  std::string expected = serial.err;
  const size_t refusal = expected.find("  error:  out/x-kv8.png exists");
  ASSERT_NE(refusal, std::string::npos) << expected;
  expected.insert(refusal, "  warning:  cannot remove the temporary file " + hidden +
                               " beside out/x-kv8.png: Input/output error\n");
  EXPECT_EQ(mt.err, expected);
  EXPECT_EQ(mt.exit_code, serial.exit_code);
}

// The output files `pid` has in flight in `dir`: hidden temporary names
// there, and unnamed files, which /proc shows as "<dir>/#<inode> (deleted)"
// (each twice, for its two descriptors).
int files_in_flight(const std::string& dir, int pid) {
  std::set<std::string> files;
  for (const std::string& name : testenv::list_dir(dir))
    if (is_hidden_temporary(name)) files.insert(name);
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : testenv::list_dir(fds)) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    if (path.starts_with(dir + "/#") && path.ends_with(" (deleted)")) files.insert(path);
  }
  return static_cast<int>(files.size());
}

std::string input_name(int k) {
  char name[16];
  snprintf(name, sizeof name, "in%02d.png", k);
  return name;
}

std::string output_name(int k) {
  char name[24];
  snprintf(name, sizeof name, "in%02d-kv8.png", k);
  return name;
}

// No core files from SIGQUIT while a test runs.
class NoCoreFiles {
 public:
  NoCoreFiles() {
    getrlimit(RLIMIT_CORE, &saved_);
    struct rlimit none = {0, saved_.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &saved_); }

 private:
  struct rlimit saved_;
};

class BatchSignals : public testenv::InScratchDir<> {
 protected:
  // Fifteen inputs that take a while each.
  void SetUp() override {
    // ThreadSanitizer holds a signal back until the thread it reaches
    // comes to a point of its own, and its runtime fails when the handler
    // ends the process while other threads wait; the clean-up itself is
    // the same code in every build, and runs here in the others.
    if (TONAQ_THREAD_SANITIZED)
      GTEST_SKIP() << "signals that end the process are not run under ThreadSanitizer";
    const std::vector<uint8_t> png =
        fixture::encode(fixture::noise_image({700, 700, 2, false}, 11));
    for (int k = 0; k < kInFlight; ++k) fixture::write_file(at(input_name(k)), png);
  }

  // Runs tonaq-mt with TONAQ_JOBS=15 over the inputs into `out` (over old
  // outputs there with `force`) and sends `sig` once all fifteen have their
  // output files open. False when they never were.
  bool interrupt(const std::string& out, int sig, bool force,
                 std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"-s", "1", "-d", out};
    if (force) {
      args.insert(args.begin(), "-f");
      for (int k = 0; k < kInFlight; ++k) testenv::write_text(out + "/" + output_name(k), "old");
    }
    for (int k = 0; k < kInFlight; ++k) args.push_back(input_name(k));
    testenv::RunOptions options = here();
    env.push_back("TONAQ_JOBS=15");
    options.env = env;
    bool sent = false;
    int most = 0;
    options.while_running = [&](int pid) {
      for (int polls = 0; polls < 20000 && !sent; ++polls) {
        most = std::max(most, files_in_flight(out, pid));
        if (most == kInFlight) {
          sent = kill(pid, sig) == 0;
        } else {
          usleep(500);
        }
      }
    };
    testenv::Result r = testenv::run(testenv::tonaq_mt_bin(), args, options);
    EXPECT_TRUE(sent) << "at most " << most << " files were in flight: " << r.err;
    EXPECT_EQ(r.signal, sig) << r.err;
    return sent;
  }

  // What a signal leaves in `out`: an old output, or a complete new one
  // (a file that was given its name before the signal), and, with
  // `hidden_allowed`, hidden temporary names of the documented form.
  void expect_left(const std::string& out, bool hidden_allowed) {
    for (const std::string& name : testenv::list_dir(out)) {
      if (is_hidden_temporary(name)) {
        EXPECT_TRUE(hidden_allowed) << name << " is left behind";
        EXPECT_TRUE(name.starts_with(".in") && name.find("-kv8.png.tonaq-") == 5 &&
                    name.size() == 5 + 15 + 6)
            << name;
        continue;
      }
      const std::string content = testenv::read_text(out + "/" + name);
      if (content == "old") continue;
      EXPECT_TRUE(fixture::decode(testenv::as_bytes(content))) << name << " is not whole";
    }
  }

  void clear(const std::string& out) {
    for (const std::string& name : testenv::list_dir(out)) unlink((out + "/" + name).c_str());
  }
};

// The unnamed files: nothing at all is left, whatever the signal, SIGKILL
// included.
TEST_F(BatchSignals, UnnamedFilesLeaveNothing) {
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  if (!testenv::makes_unnamed_files(at("out")))
    GTEST_SKIP() << "this file system makes no unnamed files";
  NoCoreFiles no_cores;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGKILL}) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (force ? ", replacing" : ""));
      if (!interrupt(at("out"), sig, force)) return;
      expect_left(at("out"), false);
      clear(at("out"));
    }
  }
}

// The named fallback, as on a file system without unnamed files: every
// hidden name is removed on a caught signal; SIGKILL leaves only hidden
// names of the documented form, one a file in flight at most.
TEST_F(BatchSignals, NamedFallbackRemovesEveryHiddenName) {
  const std::string preload = testenv::preload_setting(CALL_LOG_LIB);
  if (preload.empty()) GTEST_SKIP() << "the sanitizer runtime cannot be named; no preloading";
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  const std::vector<std::string> named = {preload, "TONAQ_FAULTS=o_tmpfile=EOPNOTSUPP"};
  NoCoreFiles no_cores;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGKILL}) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (force ? ", replacing" : ""));
      if (!interrupt(at("out"), sig, force, named)) return;
      expect_left(at("out"), sig == SIGKILL);
      int hidden = 0;
      for (const std::string& name : testenv::list_dir(at("out")))
        hidden += is_hidden_temporary(name);
      EXPECT_LE(hidden, kInFlight);
      clear(at("out"));
    }
  }
}

// The same on bindfs, a FUSE file system without unnamed files.
TEST_F(BatchSignals, OnBindfs) {
  if (!testenv::have_program("bindfs")) GTEST_SKIP() << "bindfs is not installed";
  ASSERT_EQ(mkdir(at("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  testenv::FuseMount mount("bindfs --no-allow-other '" + at("src") + "' '" + at("mnt") + "'",
                           at("mnt"));
  if (!mount.mounted()) GTEST_SKIP() << "no FUSE here: " << mount.why_not();
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    if (!interrupt(at("mnt"), sig, false)) return;
    // The file system lets go of a closed file on its own time.
    for (int polls = 0; polls < 2000; ++polls) {
      bool settled = true;
      for (const std::string& name : testenv::list_dir(at("src")))
        settled = settled && !name.starts_with(".fuse_hidden");
      if (settled) break;
      usleep(1000);
    }
    expect_left(at("src"), sig == SIGKILL);
    for (const std::string& name : testenv::list_dir(at("src")))
      EXPECT_FALSE(name.starts_with(".fuse_hidden")) << name;
    clear(at("src"));
  }
}

// ---- Memory ----

uint64_t peak_bytes(const std::string& dir, const std::vector<std::string>& args,
                    const char* jobs) {
  std::vector<std::string> helper_args = {"0", testenv::tonaq_mt_bin()};
  helper_args.insert(helper_args.end(), args.begin(), args.end());
  testenv::Result r =
      testenv::run(PEAK_MEMORY_BIN, helper_args, in_folder_with_jobs(dir, jobs));
  unsigned long long peak = 0;
  double seconds = 0;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sscanf(r.out.c_str(), "peak_bytes=%llu seconds=%lf", &peak, &seconds), 2) << r.out;
  return peak;
}

// N large images at once take at most N times the bound of one file
// (5 W H bytes plus 64 MiB), and in fact at most N times what one file
// takes alone: finished files waiting for their turn count against N.
TEST(BatchMemory, NFilesAtOnceTakeAtMostNTimesTheMemoryOfOne) {
  if (TONAQ_SANITIZED) GTEST_SKIP() << "the sanitizers' own memory would be measured";
  const std::string dir = testenv::make_temp_dir();
  const uint32_t side = 2000;
  std::vector<std::string> args = {"-f", "-d", dir};
  const std::vector<uint8_t> png =
      fixture::encode(fixture::noise_image({side, side, 2, false}, 12));
  for (int k = 0; k < 9; ++k) {
    fixture::write_file(dir + "/" + input_name(k), png);
    args.push_back(input_name(k));
  }
  const uint64_t one_file_bound = 5 * uint64_t{side} * side + (uint64_t{64} << 20);
  const uint64_t alone = peak_bytes(dir, args, nullptr);
  for (int jobs : {2, 3}) {
    const uint64_t peak = peak_bytes(dir, args, std::to_string(jobs).c_str());
    std::cout << "  TONAQ_JOBS=" << jobs << ": peak " << peak / 1024 << " KiB; one file "
              << alone / 1024 << " KiB, bound " << jobs * one_file_bound / 1024 << " KiB\n";
    EXPECT_LE(peak, jobs * one_file_bound);
    EXPECT_LE(peak, jobs * alone + (uint64_t{4} << 20));
  }
}

}  // namespace
