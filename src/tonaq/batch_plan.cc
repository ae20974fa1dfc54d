// SPDX-License-Identifier: MIT
#include "tonaq/batch_plan.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tonaq/output_name.h"

namespace tq {

namespace {

// The files that earlier files replace, by device and inode: a small
// open-addressing set, at most half full.
class ReplacedFiles {
 public:
  ~ReplacedFiles() { free(slots_); }

  bool reserve(int count) {
    while (capacity_ < 2 * static_cast<size_t>(count) + 2) capacity_ *= 2;
    slots_ = static_cast<Slot*>(calloc(capacity_, sizeof(Slot)));
    return slots_ != nullptr;
  }

  void add(const struct stat& st) {
    size_t i = find(st);
    slots_[i] = {true, st.st_dev, st.st_ino};
  }

  bool contains(const struct stat& st) const { return slots_[find(st)].used; }

 private:
  struct Slot {
    bool used;
    dev_t dev;
    ino_t ino;
  };

  // The slot of `st`, or the empty one where it would go.
  size_t find(const struct stat& st) const {
    uint64_t key = static_cast<uint64_t>(st.st_ino) * 0x9e3779b97f4a7c15ull ^
                   static_cast<uint64_t>(st.st_dev);
    size_t i = static_cast<size_t>(key >> 17) & (capacity_ - 1);
    while (slots_[i].used &&
           (slots_[i].dev != st.st_dev || slots_[i].ino != st.st_ino))
      i = (i + 1) & (capacity_ - 1);
    return i;
  }

  Slot* slots_ = nullptr;
  size_t capacity_ = 16;
};

// True when the directory an output goes into can be looked at.
bool output_dir_exists(const char* output_name) {
  size_t length = directory_length(output_name);
  struct stat st;
  if (length == 0) return stat(".", &st) == 0;
  // The directory part with its last separator, which stat takes.
  char* dir = static_cast<char*>(malloc(length + 1));
  if (!dir) return false;
  memcpy(dir, output_name, length);
  dir[length] = '\0';
  bool exists = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
  free(dir);
  return exists;
}

}  // namespace

bool plan_batch(const char* const* inputs, const char* const* outputs,
                int count, bool force, bool* waits) {
  for (int i = 0; i < count; ++i) waits[i] = true;
  ReplacedFiles replaced;
  if (!replaced.reserve(count)) return false;
  bool after_replaced_link = false;
  for (int i = 0; i < count; ++i) {
    struct stat input;
    waits[i] = after_replaced_link || stat(inputs[i], &input) != 0 ||
               replaced.contains(input) || !outputs[i] ||
               !output_dir_exists(outputs[i]);
    after_replaced_link = false;
    // Without `force` an existing output is refused, and a missing one
    // only comes into being: no name that exists now changes.
    struct stat output;
    if (!force || !outputs[i] || lstat(outputs[i], &output) != 0) continue;
    if (S_ISREG(output.st_mode)) {
      replaced.add(output);
    } else {
      after_replaced_link = true;
    }
  }
  return true;
}

}  // namespace tq
