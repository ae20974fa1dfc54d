// Output file naming.
//
// The output goes next to the input, or into `out_dir` under the input's base
// name; a trailing ".png" (case-sensitive) is replaced by `out_suffix`,
// otherwise the suffix is appended. The separator is '/' (and '\' on
// Windows). The name has at most 1023 characters: a too long -d is ignored
// for the file, a too long base name is truncated, each with a warning.
#ifndef TONAQ_TONAQ_OUTPUT_NAME_H_
#define TONAQ_TONAQ_OUTPUT_NAME_H_

namespace tq {

enum { OUTPUT_NAME_SIZE = 1024 };

// Returns a new OUTPUT_NAME_SIZE-byte buffer (release with tq_free) holding
// the name. Ends the program with status 1 when the buffer cannot be
// allocated. Returns null, after a message, when the suffix leaves no room
// for a name (1023 characters or more).
char* make_output_name(const char* input_name, const char* out_suffix,
                       const char* out_dir);

// True for a character that ends a directory part of a path.
bool is_separator(char c);

}  // namespace tq

#endif  // TONAQ_TONAQ_OUTPUT_NAME_H_
