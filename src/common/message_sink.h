// SPDX-License-Identifier: MIT
// Where the messages of one context go.
//
// Every message of a conversion, of the entry and of the option scanner is
// printed through the sink of the context that runs it, in the pieces and
// with the flushes it has always had. A sink writes to standard error (the
// program), or keeps the text in memory (the C API, and a batch that holds
// each file's messages until its turn); either way each piece also goes to
// a log function when one is set. One sink serves one thread at a time.
//
// All zero, as in a new context, is a sink to standard error.
#ifndef TONAQ_COMMON_MESSAGE_SINK_H_
#define TONAQ_COMMON_MESSAGE_SINK_H_

#include <cstddef>

namespace tq {

// Receives each piece of text as it is printed; joined, the pieces are the
// whole text.
using log_function = void (*)(void* user, const char* text);

class MessageSink {
 public:
  void to_standard_error();
  void keep_in_memory();
  // `log` null: no log function.
  void set_log(log_function log, void* user);

  // One piece: printf's format and arguments, or a text as it is.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void put(const char* text);
  // Standard error is flushed; kept text needs no flush.
  void flush();

  // The text kept in memory since the last clear; "" when none.
  const char* text() const { return text_ ? text_ : ""; }
  size_t length() const { return length_; }
  // True when a piece could not be kept for want of memory.
  bool lost_text() const { return lost_; }
  void clear();
  // Hands the kept text over as a NUL-terminated buffer of malloc's, to be
  // given back with free; "" when none, null only when even that cannot be
  // allocated. The sink keeps nothing afterwards.
  char* take_text();
  // Frees the kept text; where the messages go stays as it was.
  void release();

 private:
  void deliver(const char* piece, size_t length);

  bool memory_ = false;
  log_function log_ = nullptr;
  void* log_user_ = nullptr;
  char* text_ = nullptr;  // NUL-terminated, of capacity_ bytes
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool lost_ = false;
};

}  // namespace tq

#endif  // TONAQ_COMMON_MESSAGE_SINK_H_
