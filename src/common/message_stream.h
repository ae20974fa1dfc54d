// SPDX-License-Identifier: MIT
// The one stream every message of the program goes to.
//
// Standard error, unless a caller that runs the program's code inside its
// own process (the C API of tonaq_api.h) points it at a stream of its own,
// such as a memory buffer. C libraries other than glibc do not let `stderr`
// itself be assigned, hence this indirection. Not thread-safe: whoever
// redirects it serialises the runs. Header-only so that every library of
// the program (the network included, which links nothing else) can use it.
#ifndef TONAQ_COMMON_MESSAGE_STREAM_H_
#define TONAQ_COMMON_MESSAGE_STREAM_H_

#include <cstdio>

namespace tq {

namespace detail {
inline FILE* redirected_messages = nullptr;
}  // namespace detail

inline FILE* message_stream() {
  return detail::redirected_messages ? detail::redirected_messages : stderr;
}

// Sends the messages to `stream` from now on; nullptr restores stderr.
// Returns the previous redirection (nullptr for none), to restore it.
inline FILE* set_message_stream(FILE* stream) {
  FILE* previous = detail::redirected_messages;
  detail::redirected_messages = stream;
  return previous;
}

}  // namespace tq

#endif  // TONAQ_COMMON_MESSAGE_STREAM_H_
