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
// Not re-entrant: the state is process-wide; a scan restarts when the vector
// or the count changes.
#ifndef TONAQ_GETOPT_GETOPT_H_
#define TONAQ_GETOPT_GETOPT_H_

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

#endif  // TONAQ_GETOPT_GETOPT_H_
