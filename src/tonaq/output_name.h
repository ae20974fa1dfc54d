// SPDX-License-Identifier: MIT
// Output file naming.
//
// The output goes next to the input, or into `out_dir` under the input's base
// name; a trailing ".png" (case-sensitive) is replaced by `out_suffix`,
// otherwise the suffix is appended. The separator is '/' (and '\' on
// Windows). The name is always built in full: nothing is cut short and -d is
// never dropped; whether the system can take a name that long is for the
// caller to find out (output_name_too_long).
#ifndef TONAQ_TONAQ_OUTPUT_NAME_H_
#define TONAQ_TONAQ_OUTPUT_NAME_H_

#include <cstddef>

#include "common/alloc.h"
#include "common/message_sink.h"

namespace tq {

// Returns the name in a new buffer from `alloc` (release it there). When
// the buffer cannot be allocated, says so to `messages` and returns null:
// the command line then ends with status 1.
char* make_output_name(Allocator* alloc, MessageSink* messages,
                       const char* input_name, const char* out_suffix,
                       const char* out_dir);

// True when the system cannot take `name` as a path: it is PATH_MAX bytes or
// longer, or one of its components is longer than its file system allows.
bool output_name_too_long(const char* name);

// True for a character that ends a directory part of a path: `/`, the one
// separator of the POSIX file layer.
bool is_separator(char c);

// The length of the directory part of `path`, its last separator included;
// 0 when it has none. The base name starts there.
size_t directory_length(const char* path);

}  // namespace tq

#endif  // TONAQ_TONAQ_OUTPUT_NAME_H_
