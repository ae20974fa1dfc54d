// SPDX-License-Identifier: MIT
// The program's own option scanner.
//
// Walks an argument vector one call at a time and returns single-character
// options in command-line order. It differs from the platform's getopt:
//  - operands met between options are moved to the end of the vector, so all
//    options are seen first and the operands keep their order;
//  - a detached option argument is the next element after the last one taken
//    as an argument that does not begin with '-', so "-n -v 5" gives n(5), v;
//  - after an invalid option character the rest of that element is dropped.
// A leading '-' in the option string returns operands in order (code 1), a
// leading '+' (or POSIXLY_CORRECT in the environment, looked up at every
// operand) stops at the first operand. "x::" takes an optional argument that
// can only be attached. Errors print one line to the scanner's message sink
// and return '?'. A Scanner object holds one scan; reset() starts a new one,
// and a scan also restarts by itself when the vector or the count changes.
// Everything lives in namespace opt, apart from the C library's getopt.
#ifndef TONAQ_GETOPT_GETOPT_H_
#define TONAQ_GETOPT_GETOPT_H_

#include "common/message_sink.h"

namespace opt {

class Scanner {
 public:
  // Error lines go to `messages`, standard error when null.
  explicit Scanner(tq::MessageSink* messages = nullptr)
      : messages_(messages ? messages : &standard_error_) {}

  // Returns an option character, '?' on an error, 1 for an operand in
  // return-in-order mode, or -1 when the scan is over. May reorder `argv`.
  int getopt(int argc, char** argv, const char* optstring);

  // Forgets the scan in progress, so the next getopt call starts at element
  // 1 of its vector even when the vector sits at the last one's address.
  void reset();

  // The argument of the option just returned (or, in return-in-order mode,
  // the operand just returned); null after an option without argument and
  // after -1.
  char* option_arg = nullptr;
  // After an option: index of the element the next call looks at. After
  // -1: index of the first operand (equal to the count when there is none).
  int option_index = 1;
  // The option character behind the last '?', as a signed byte widened to
  // int.
  int bad_option_char = '?';

 private:
  enum class Mode { kPermute, kReturnInOrder, kStopAtOperand };

  void start_scan(int argc, char** argv);
  char* element(int index) const;
  void advance();
  int finish();
  void move_to_end(int index);
  char* detached_argument();
  int scan_option_char(char* e, const char* options);
  int take_operand(char* e, Mode mode);

  tq::MessageSink standard_error_;
  tq::MessageSink* messages_;
  // The scan in progress.
  char** saved_vector_ = nullptr;
  int saved_count_ = 0;
  int scan_pos_ = 1;  // element being scanned
  int char_pos_ = 1;  // next option character in it; 1 is just after the '-'
  int arg_mark_ = 1;  // last element taken as a detached option argument
  bool after_double_dash_ = false;
  // Operands moved to the end; they fill the last `moved_count_` places.
  int moved_count_ = 0;
};

}  // namespace opt

#endif  // TONAQ_GETOPT_GETOPT_H_
