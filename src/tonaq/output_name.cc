#include "tonaq/output_name.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "png_io/alloc.h"

namespace tq {

bool is_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

namespace {

#ifdef _WIN32
const char kSeparator = '\\';
#else
const char kSeparator = '/';
#endif

// The part of `path` after its last separator, or all of it.
const char* base_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (is_separator(*p)) base = p + 1;
  return base;
}

bool ends_in_png(const char* text, size_t length) {
  return length >= 4 && memcmp(text + length - 4, ".png", 4) == 0;
}

}  // namespace

char* make_output_name(const char* input_name, const char* out_suffix,
                       const char* out_dir) {
  char* name = static_cast<char*>(tq_malloc(OUTPUT_NAME_SIZE));
  if (!name) {
    fprintf(stderr, "  error:  out of memory, cannot allocate output file name\n");
    fflush(stderr);
    exit(1);
  }
  const size_t max_length = OUTPUT_NAME_SIZE - 1;
  const size_t input_length = strlen(input_name);
  const size_t suffix_length = strlen(out_suffix);
  if (suffix_length >= max_length) {
    fprintf(stderr, "  error:  suffix too long for an output file name\n");
    fflush(stderr);
    tq_free(name);
    return nullptr;
  }

  // The directory part: out_dir and one separator, unless it has one.
  size_t dir_length = 0;
  bool add_separator = false;
  if (out_dir) {
    dir_length = strlen(out_dir);
    add_separator = dir_length == 0 || !is_separator(out_dir[dir_length - 1]);
    // The first test is made with the whole input name and without the
    // added separator; the second only matters for an empty input name,
    // where the first would let the directory and suffix overflow.
    if (input_length + suffix_length + 1 + dir_length > OUTPUT_NAME_SIZE ||
        dir_length + add_separator + suffix_length > max_length) {
      fprintf(stderr, "  warning:  directory name too long, ignoring -d option\n");
      fflush(stderr);
      out_dir = nullptr;
      dir_length = 0;
      add_separator = false;
    }
  }
  const char* base = out_dir ? base_name(input_name) : input_name;
  size_t base_length = strlen(base);

  const size_t prefix_length = dir_length + add_separator;
  const size_t room = max_length - prefix_length - suffix_length;
  if (base_length > room) {
    fprintf(stderr, "  warning:  base filename [%s] will be truncated\n", base);
    fflush(stderr);
    base_length = room;
  }

  char* end = name;
  memcpy(end, out_dir ? out_dir : "", dir_length);
  end += dir_length;
  if (add_separator) *end++ = kSeparator;
  memcpy(end, base, base_length);
  end += base_length;
  if (ends_in_png(base, base_length)) end -= 4;
  memcpy(end, out_suffix, suffix_length + 1);
  return name;
}

}  // namespace tq
