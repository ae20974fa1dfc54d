// SPDX-License-Identifier: MIT
#include "tonaq/output_name.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tq {

bool is_separator(char c) { return c == '/'; }

size_t directory_length(const char* path) {
  size_t length = strlen(path);
  while (length > 0 && !is_separator(path[length - 1])) --length;
  return length;
}

namespace {

const char kSeparator = '/';

// The part of `path` after its last separator, or all of it.
const char* base_name(const char* path) {
  return path + directory_length(path);
}

bool ends_in_png(const char* text, size_t length) {
  return length >= 4 && memcmp(text + length - 4, ".png", 4) == 0;
}

}  // namespace

char* make_output_name(Allocator* alloc, MessageSink* messages,
                       const char* input_name, const char* out_suffix,
                       const char* out_dir) {
  // The directory part: out_dir and one separator, unless it has one.
  size_t dir_length = out_dir ? strlen(out_dir) : 0;
  bool add_separator =
      out_dir && (dir_length == 0 || !is_separator(out_dir[dir_length - 1]));
  const char* base = out_dir ? base_name(input_name) : input_name;
  size_t base_length = strlen(base);
  if (ends_in_png(base, base_length)) base_length -= 4;
  const size_t suffix_length = strlen(out_suffix);

  // Each length is that of a text in memory, so the sum cannot overflow.
  size_t size = dir_length + add_separator + base_length + suffix_length + 1;
  char* name = static_cast<char*>(alloc->allocate(size));
  if (!name) {
    messages->print(
        "  error:  out of memory, cannot allocate output file name\n");
    messages->flush();
    return nullptr;
  }
  char* end = name;
  memcpy(end, out_dir ? out_dir : "", dir_length);
  end += dir_length;
  if (add_separator) *end++ = kSeparator;
  memcpy(end, base, base_length);
  end += base_length;
  memcpy(end, out_suffix, suffix_length + 1);
  return name;
}

bool output_name_too_long(const char* name) {
  if (strlen(name) >= PATH_MAX) return true;
  // The system itself tells whether a component is too long; any other
  // answer (the name exists or not, a directory is missing) is for the
  // steps that follow.
  struct stat st;
  return lstat(name, &st) != 0 && errno == ENAMETOOLONG;
}

}  // namespace tq
