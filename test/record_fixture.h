// SPDX-License-Identifier: MIT
// An image record of the PNG layer's own for its tests, with the allocator
// and the message sink (standard error, which the tests capture) that a
// context would give it.
#ifndef TONAQ_TEST_RECORD_FIXTURE_H_
#define TONAQ_TEST_RECORD_FIXTURE_H_

#include "common/alloc.h"
#include "common/message_sink.h"
#include "png_io/png_io.h"

namespace rwpngtest {

struct TestRecord {
  TestRecord() : info{} {
    info.alloc = &alloc;
    info.messages = &messages;
  }
  TestRecord(const TestRecord&) = delete;
  TestRecord& operator=(const TestRecord&) = delete;

  tq::Allocator alloc;
  tq::MessageSink messages;
  rwpng_info info;
};

}  // namespace rwpngtest

#endif  // TONAQ_TEST_RECORD_FIXTURE_H_
