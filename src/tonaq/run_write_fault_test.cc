// SPDX-License-Identifier: MIT
// A disk that fills up under the run (a file-size limit with SIGXFSZ
// ignored): the status names the write that failed, a line says why, no
// partial output is left, and a file that -f was to replace keeps its
// previous content.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "common/status.h"
#include "context_fixture.h"
#include "png_fixture.h"
#include "test_env.h"
#include "tonaq/run.h"

namespace tq {
namespace {

testctx::OwnedContext context;

// Everything written beyond this many bytes fails with EFBIG. The captured
// standard error is a file too and stays well below it.
const rlim_t kFileSizeLimit = 512;

struct Outcome {
  int status;
  std::string err;
};

Outcome run_limited(const std::string& input, int force) {
  struct rlimit saved;
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  limited.rlim_cur = kFileSizeLimit;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  testing::internal::CaptureStderr();
  const int descriptors = testenv::open_descriptor_count();
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  int status = tonaq(context.get(), input.c_str(), "-kv8.png", nullptr, 3, 256,
                     0, 0, force);
  setrlimit(RLIMIT_FSIZE, &saved);
  // A failed write closes what the run opened.
  EXPECT_EQ(testenv::open_descriptor_count(), descriptors)
      << "descriptors left open by a run that returned " << status;
  std::string err = testing::internal::GetCapturedStderr();
  signal(SIGXFSZ, previous);
  return {status, err};
}

struct Case {
  const char* name;
  // 20: the file fits the stream's buffer; 96: it does not. Both have more
  // colours than a palette holds, so the network's 256 entries make the
  // output larger than the limit.
  uint32_t side;
  bool interlaced;
  int status;
  const char* message;  // "%s" stands for the output name
};

const Case kCases[] = {
    {"rows of a plain image", 96, false, RWPNG_WRITE_ROW_ERROR,
     "rwpng libpng error: Write Error\n"
     "  error:  cannot write %s: File too large\n"},
    {"the whole interlaced image", 96, true, RWPNG_WRITE_ALL_ERROR,
     "rwpng libpng error: Write Error\n"
     "  error:  cannot write %s: File too large\n"},
    // libpng's writes all went into the buffer; the disk refuses the flush.
    {"last bytes of a plain image", 20, false, RWPNG_WRITE_ROW_ERROR,
     "  error:  cannot write %s: File too large\n"},
    {"last bytes of an interlaced image", 20, true, RWPNG_WRITE_ALL_ERROR,
     "  error:  cannot write %s: File too large\n"},
};

std::string expected_message(const Case& c, const std::string& output) {
  std::string message = c.message;
  size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, output);
  return message;
}

TEST(RunWriteFault, FullDiskFailsTheWriteAndLeavesNothingNew) {
  for (const Case& c : kCases) {
    for (int force : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (force ? ", replacing" : ""));
      std::string dir = testenv::make_temp_dir();
      std::string input = dir + "/in.png";
      std::string output = dir + "/in-kv8.png";
      fixture::write_file(input, fixture::encode(fixture::noise_image(
                                     {c.side, c.side, 2, c.interlaced}, 12345)));
      std::vector<uint8_t> input_bytes = fixture::read_file(input);
      std::vector<std::string> before = {"in.png"};
      if (force) {
        fixture::write_file(output, {'o', 'l', 'd'});
        before = {"in-kv8.png", "in.png"};
      }
      long live_before = context->alloc.live();

      Outcome got = run_limited(input, force);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.err, expected_message(c, output));
      EXPECT_EQ(context->alloc.live(), live_before);
      EXPECT_EQ(testenv::list_dir(dir), before);
      EXPECT_EQ(fixture::read_file(input), input_bytes);
      if (force) {
        EXPECT_EQ(fixture::read_file(output),
                  (std::vector<uint8_t>{'o', 'l', 'd'}));
      }
    }
  }
}

}  // namespace
}  // namespace tq
