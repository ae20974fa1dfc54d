// SPDX-License-Identifier: MIT
// FUSE file systems (bindfs, fusefat) mounted for one test, for the output
// file's fallbacks as they meet them in the field.
#ifndef TONAQ_TEST_FUSE_MOUNT_H_
#define TONAQ_TEST_FUSE_MOUNT_H_

#include <string>

namespace testenv {

// A FUSE file system mounted for one test, or a message why not.
class FuseMount {
 public:
  // Runs `command` (which mounts on `dir`), or notes why it could not.
  FuseMount(const std::string& command, const std::string& dir);
  // Unmounts it again.
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_not_;
};

// True when the shell finds `name` on the PATH.
bool have_program(const std::string& name);

}  // namespace testenv

#endif  // TONAQ_TEST_FUSE_MOUNT_H_
