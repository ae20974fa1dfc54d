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
// can only be attached. Errors print one line on stderr and return '?'.
// Not re-entrant: the state is process-wide. reset() starts a new scan; a
// scan also restarts by itself when the vector or the count changes.
// Everything lives in namespace opt, apart from the C library's getopt.
#ifndef TONAQ_GETOPT_GETOPT_H_
#define TONAQ_GETOPT_GETOPT_H_

namespace opt {

// The argument of the option just returned (or, in return-in-order mode, the
// operand just returned); null after an option without argument and after -1.
extern char* option_arg;
// After an option: index of the element the next call looks at. After -1:
// index of the first operand (equal to the count when there is none).
extern int option_index;
// The option character behind the last '?', as a signed byte widened to int.
extern int bad_option_char;

// Returns an option character, '?' on an error, 1 for an operand in
// return-in-order mode, or -1 when the scan is over. May reorder `argv`.
int getopt(int argc, char** argv, const char* optstring);

// Forgets the scan in progress, so the next getopt call starts at element 1
// of its vector even when the vector sits at the last one's address.
void reset();

}  // namespace opt

#endif  // TONAQ_GETOPT_GETOPT_H_
