// SPDX-License-Identifier: MIT
#include "common/message_sink.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tq {

// Formats the pieces of a message and sends them to standard error or to a growing text in memory,
// and to the log if one is set. With neither memory nor log, print and put write straight to the
// stream; otherwise both go through deliver, which alone appends to the kept text.
void MessageSink::to_standard_error() { memory_ = false; }

void MessageSink::keep_in_memory() { memory_ = true; }

void MessageSink::set_log(log_function log, void* user) {
  log_ = log;
  log_user_ = user;
}

void MessageSink::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (!memory_ && !log_) {
    // Straight to the stream, as the program has always printed.
    vfprintf(stderr, format, args);
    va_end(args);
    return;
  }
  // Most pieces are short; a long file name takes the heap.
  char small[256];
  // The first vsnprintf uses up args, so the second formatting of a long piece needs a copy taken
  // beforehand.
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // n leaves out the NUL: 255 characters still fit, 256 go to the heap.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    deliver(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    char* large = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (large) {
      vsnprintf(large, static_cast<size_t>(n) + 1, format, again);
      deliver(large, static_cast<size_t>(n));
      free(large);
    } else {
      lost_ = true;
    }
  }
  va_end(again);
}

void MessageSink::put(const char* text) {
  if (!memory_ && !log_) {
    fputs(text, stderr);
    return;
  }
  deliver(text, strlen(text));
}

void MessageSink::deliver(const char* piece, size_t length) {
  if (!memory_) {
    fwrite(piece, 1, length, stderr);
  } else if (length_ + length + 1 > capacity_) {
    // With 200 bytes kept of 256, a piece of 400 needs 601, so want doubles to 512, then 1024.
    size_t want = capacity_ < 256 ? 256 : capacity_;
    while (want < length_ + length + 1) want *= 2;
    char* grown = static_cast<char*>(realloc(text_, want));
    if (grown) {
      text_ = grown;
      capacity_ = want;
    } else {
      lost_ = true;
    }
  }
  // Tested again because growing may have failed; the piece is then left out whole and the earlier
  // text stays intact.
  if (memory_ && length_ + length + 1 <= capacity_) {
    memcpy(text_ + length_, piece, length);
    length_ += length;
    text_[length_] = '\0';
  }
  if (log_) log_(log_user_, piece);
}

void MessageSink::flush() {
  if (!memory_) fflush(stderr);
}

void MessageSink::clear() {
  length_ = 0;
  if (text_) text_[0] = '\0';
  lost_ = false;
}

char* MessageSink::take_text() {
  char* text = text_;
  if (!text) {
    text = static_cast<char*>(malloc(1));
    if (text) text[0] = '\0';
  }
  text_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  lost_ = false;
  return text;
}

void MessageSink::release() {
  free(text_);
  text_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  lost_ = false;
}

}  // namespace tq
