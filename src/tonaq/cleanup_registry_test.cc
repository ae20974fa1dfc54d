// SPDX-License-Identifier: MIT
#include "tonaq/cleanup_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_env.h"

namespace tq {
namespace {

// In a child that ends by exit() or by a fatal signal: names given back
// are removed, relative to their directory even after it has moved; a slot
// given back empty, or released, removes nothing.
TEST(CleanupRegistry, RemovesWhatWasGivenBackAndNothingElse) {
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "exit");
    const std::string dir = testenv::make_temp_dir();
    const std::string first = dir + "/first", moved = dir + "/moved";
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    for (const char* name : {"given", "open", "taken back", "released"})
      testenv::write_text(first + "/" + name, "x");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int dir_fd = open(first.c_str(), O_RDONLY | O_DIRECTORY);
      int file_fd = openat(dir_fd, "open", O_WRONLY);
      CleanupSlot given, open, taken_back, released;
      auto name = [&](CleanupSlot* slot, const char* name, int fd) {
        if (!slot->claim()) _exit(3);
        slot->hold();
        slot->give_back(dir_fd, name, fd);
      };
      name(&given, "given", -1);
      name(&open, "open", file_fd);
      name(&taken_back, "taken back", -1);
      name(&released, "released", -1);
      taken_back.hold();
      taken_back.give_back(dir_fd, nullptr, -1);
      released.release();
      if (rename(first.c_str(), moved.c_str()) != 0) _exit(4);
      if (by_signal) raise(SIGTERM);
      exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (by_signal) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(testenv::list_dir(moved),
              (std::vector<std::string>{"released", "taken back"}));
  }
}

// The table has room for kCleanupSlots names at once, and no more.
TEST(CleanupRegistry, AFullTableRefusesUntilASlotIsReleased) {
  auto slots = std::make_unique<CleanupSlot[]>(kCleanupSlots);
  int taken = 0;
  while (taken < kCleanupSlots && slots[taken].claim()) ++taken;
  EXPECT_EQ(taken, kCleanupSlots);  // none is held between tests
  CleanupSlot extra;
  errno = 0;
  EXPECT_FALSE(extra.claim());
  EXPECT_EQ(errno, EMFILE);
  EXPECT_FALSE(extra.claimed());
  slots[taken / 2].release();
  EXPECT_TRUE(extra.claim());
}

}  // namespace
}  // namespace tq
