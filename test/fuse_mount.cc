// SPDX-License-Identifier: MIT
#include "fuse_mount.h"

#include <unistd.h>

#include <cstdlib>

namespace testenv {

FuseMount::FuseMount(const std::string& command, const std::string& dir)
    : dir_(dir) {
  // Without the device the command is not run and mounted_ stays false, so the destructor unmounts
  // nothing.
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = "/dev/fuse is not available";
    return;
  }
  // system() waits for the shell, so the command must return once mounted; only exit status 0
  // counts.
  mounted_ = std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  if (!mounted_) why_not_ = "cannot mount: " + command;
}

FuseMount::~FuseMount() {
  // Tries FUSE 3's tool, then FUSE 2's, then umount, stopping at the first that succeeds.
  if (mounted_)
    (void)!std::system(("fusermount3 -u '" + dir_ + "' 2>/dev/null || "
                        "fusermount -u '" + dir_ + "' 2>/dev/null || "
                        "umount '" + dir_ + "'").c_str());
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace testenv
