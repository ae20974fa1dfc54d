// SPDX-License-Identifier: MIT
#include "getopt/getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/message_stream.h"

namespace opt {

char* option_arg = nullptr;
int option_index = 1;
int bad_option_char = '?';

namespace {

// The scan in progress.
char** saved_vector = nullptr;
int saved_count = 0;
int scan_pos = 1;  // element being scanned
int char_pos = 1;  // next option character in it; 1 is just after the '-'
int arg_mark = 1;  // last element taken as a detached option argument
bool after_double_dash = false;
// Operands moved to the end; they fill the last `moved_count` places.
int moved_count = 0;

enum class Mode { kPermute, kReturnInOrder, kStopAtOperand };

void start_scan(int argc, char** argv) {
  saved_vector = argv;
  saved_count = argc;
  scan_pos = 1;
  char_pos = 1;
  arg_mark = 1;
  after_double_dash = false;
  moved_count = 0;
}

// The element at `index`, or null at and past the end of the vector, so the
// scanner never reads beyond it whatever the indexes have grown to.
char* element(int index) {
  return index >= 0 && index < saved_count ? saved_vector[index] : nullptr;
}

bool begins_with_dash(const char* text) { return text[0] == '-'; }

// Leaves the current element. Elements up to `arg_mark` that do not begin
// with '-' were taken as detached arguments already; step over them.
void advance() {
  ++scan_pos;
  while (scan_pos <= arg_mark && element(scan_pos) &&
         !begins_with_dash(element(scan_pos)))
    ++scan_pos;
  char_pos = 1;
}

int finish() {
  option_index = saved_count - moved_count;
  return -1;
}

// Puts the operand at `index` last and closes the gap, so the operands end
// up behind the options in their command-line order.
void move_to_end(int index) {
  char* operand = saved_vector[index];
  std::memmove(&saved_vector[index], &saved_vector[index + 1],
               static_cast<size_t>(saved_count - 1 - index) * sizeof(char*));
  saved_vector[saved_count - 1] = operand;
  ++moved_count;
}

// The next element after the last detached argument that does not begin
// with '-', so an option and its argument may have other options between
// them. An operand already moved to the end is never taken.
char* detached_argument() {
  int j = std::max(arg_mark, scan_pos) + 1;
  while (element(j) && begins_with_dash(element(j))) ++j;
  arg_mark = j;
  return j + moved_count < saved_count ? element(j) : nullptr;
}

// Handles the option character at `char_pos` of `e`. `options` is the option
// string without a leading '-'.
int scan_option_char(char* e, const char* options) {
  const char* program = saved_vector[0];
  int c = static_cast<signed char>(e[char_pos]);
  ++char_pos;
  const char* found = std::strchr(options, c);

  if (!found) {
    std::fprintf(tq::message_stream(), "%s: invalid option -- %c\n", program,
                 c);
    bad_option_char = c;
    advance();  // the rest of the element goes with it
    option_index = scan_pos;
    return '?';
  }

  if (found[1] != ':') {
    // A flag; more flags may follow in the same element.
    if (e[char_pos] == '\0') advance();
    option_index = scan_pos;
    return c;
  }

  bool optional = found[2] == ':';
  if (e[char_pos] != '\0') {
    option_arg = e + char_pos;
  } else if (!optional) {
    option_arg = detached_argument();
  }
  advance();
  if (!option_arg && !optional) {
    bad_option_char = c;
    std::fprintf(tq::message_stream(),
                 "%s: option requires an argument -- %c\n", program, c);
    option_index = scan_pos;
    return '?';
  }
  option_index = scan_pos;
  return c;
}

// Handles the operand at `scan_pos`. Returns the code to hand back, or 0 to
// go on scanning.
int take_operand(char* e, Mode mode) {
  if (mode == Mode::kReturnInOrder) {
    option_arg = e;
    advance();
    option_index = scan_pos;
    return 1;
  }
  if (mode == Mode::kStopAtOperand || std::getenv("POSIXLY_CORRECT")) {
    moved_count = saved_count - scan_pos;
    return finish();
  }
  if (scan_pos + moved_count >= saved_count) return finish();
  move_to_end(scan_pos);
  return 0;
}

}  // namespace

void reset() {
  saved_vector = nullptr;
  saved_count = 0;
  option_arg = nullptr;
  option_index = 1;
  bad_option_char = '?';
}

int getopt(int argc, char** argv, const char* optstring) {
  if (!saved_vector || argv != saved_vector || argc != saved_count)
    start_scan(argc, argv);

  Mode mode = Mode::kPermute;
  if (optstring[0] == '-') mode = Mode::kReturnInOrder;
  if (optstring[0] == '+') mode = Mode::kStopAtOperand;
  // Only a leading '-' is skipped in the look-up; a leading '+' stays in it.
  const char* options =
      mode == Mode::kReturnInOrder ? optstring + 1 : optstring;

  for (;;) {
    option_arg = nullptr;
    char* e = element(scan_pos);
    if (!e) return finish();
    if (std::strcmp(e, "--") == 0) {
      // "--" stays in front of the operands and is never returned.
      after_double_dash = true;
      advance();
      e = element(scan_pos);
      if (!e) return finish();
    }
    // A lone "-" is an operand, and so is everything after "--".
    if (!after_double_dash && begins_with_dash(e) && e[1] != '\0')
      return scan_option_char(e, options);
    if (int code = take_operand(e, mode)) return code;
  }
}

}  // namespace opt
