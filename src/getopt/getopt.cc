// SPDX-License-Identifier: MIT
#include "getopt/getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace opt {

namespace {

bool begins_with_dash(const char* text) { return text[0] == '-'; }

}  // namespace

void Scanner::start_scan(int argc, char** argv) {
  saved_vector_ = argv;
  saved_count_ = argc;
  scan_pos_ = 1;
  char_pos_ = 1;
  arg_mark_ = 1;
  after_double_dash_ = false;
  moved_count_ = 0;
}

// The element at `index`, or null at and past the end of the vector, so the
// scanner never reads beyond it whatever the indexes have grown to.
char* Scanner::element(int index) const {
  return index >= 0 && index < saved_count_ ? saved_vector_[index] : nullptr;
}

// Leaves the current element. Elements up to `arg_mark_` that do not begin
// with '-' were taken as detached arguments already; step over them.
void Scanner::advance() {
  ++scan_pos_;
  while (scan_pos_ <= arg_mark_ && element(scan_pos_) &&
         !begins_with_dash(element(scan_pos_)))
    ++scan_pos_;
  char_pos_ = 1;
}

int Scanner::finish() {
  option_index = saved_count_ - moved_count_;
  return -1;
}

// Puts the operand at `index` last and closes the gap, so the operands end
// up behind the options in their command-line order.
void Scanner::move_to_end(int index) {
  char* operand = saved_vector_[index];
  std::memmove(&saved_vector_[index], &saved_vector_[index + 1],
               static_cast<size_t>(saved_count_ - 1 - index) * sizeof(char*));
  saved_vector_[saved_count_ - 1] = operand;
  ++moved_count_;
}

// The next element after the last detached argument that does not begin
// with '-', so an option and its argument may have other options between
// them. An operand already moved to the end is never taken.
char* Scanner::detached_argument() {
  int j = std::max(arg_mark_, scan_pos_) + 1;
  while (element(j) && begins_with_dash(element(j))) ++j;
  arg_mark_ = j;
  return j + moved_count_ < saved_count_ ? element(j) : nullptr;
}

// Handles the option character at `char_pos_` of `e`. `options` is the option
// string without a leading '-'.
int Scanner::scan_option_char(char* e, const char* options) {
  const char* program = saved_vector_[0];
  int c = static_cast<signed char>(e[char_pos_]);
  ++char_pos_;
  const char* found = std::strchr(options, c);

  if (!found) {
    messages_->print("%s: invalid option -- %c\n", program, c);
    bad_option_char = c;
    advance();  // the rest of the element goes with it
    option_index = scan_pos_;
    return '?';
  }

  if (found[1] != ':') {
    // A flag; more flags may follow in the same element.
    if (e[char_pos_] == '\0') advance();
    option_index = scan_pos_;
    return c;
  }

  bool optional = found[2] == ':';
  if (e[char_pos_] != '\0') {
    option_arg = e + char_pos_;
  } else if (!optional) {
    option_arg = detached_argument();
  }
  advance();
  if (!option_arg && !optional) {
    bad_option_char = c;
    messages_->print("%s: option requires an argument -- %c\n", program, c);
    option_index = scan_pos_;
    return '?';
  }
  option_index = scan_pos_;
  return c;
}

// Handles the operand at `scan_pos_`. Returns the code to hand back, or 0 to
// go on scanning.
int Scanner::take_operand(char* e, Mode mode) {
  if (mode == Mode::kReturnInOrder) {
    option_arg = e;
    advance();
    option_index = scan_pos_;
    return 1;
  }
  if (mode == Mode::kStopAtOperand || std::getenv("POSIXLY_CORRECT")) {
    moved_count_ = saved_count_ - scan_pos_;
    return finish();
  }
  if (scan_pos_ + moved_count_ >= saved_count_) return finish();
  move_to_end(scan_pos_);
  return 0;
}

void Scanner::reset() {
  saved_vector_ = nullptr;
  saved_count_ = 0;
  option_arg = nullptr;
  option_index = 1;
  bad_option_char = '?';
}

int Scanner::getopt(int argc, char** argv, const char* optstring) {
  if (!saved_vector_ || argv != saved_vector_ || argc != saved_count_)
    start_scan(argc, argv);

  Mode mode = Mode::kPermute;
  if (optstring[0] == '-') mode = Mode::kReturnInOrder;
  if (optstring[0] == '+') mode = Mode::kStopAtOperand;
  // Only a leading '-' is skipped in the look-up; a leading '+' stays in it.
  const char* options =
      mode == Mode::kReturnInOrder ? optstring + 1 : optstring;

  for (;;) {
    option_arg = nullptr;
    char* e = element(scan_pos_);
    if (!e) return finish();
    if (std::strcmp(e, "--") == 0) {
      // "--" stays in front of the operands and is never returned.
      after_double_dash_ = true;
      advance();
      e = element(scan_pos_);
      if (!e) return finish();
    }
    // A lone "-" is an operand, and so is everything after "--".
    if (!after_double_dash_ && begins_with_dash(e) && e[1] != '\0')
      return scan_option_char(e, options);
    if (int code = take_operand(e, mode)) return code;
  }
}

}  // namespace opt
