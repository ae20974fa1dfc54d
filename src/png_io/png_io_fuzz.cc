// SPDX-License-Identifier: MIT
// libFuzzer target for the reader: any input must end in a status, with no
// buffer (pixels, rows, colour profile, frames) and no libpng structure
// left behind after a failure.
//
// An input is one option byte and then the PNG: with its lowest bit set
// every chunk gets its right CRC first (see fuzz_input.h).
//
// scripts/fuzz builds and runs this target; the replay test
// (test/fuzz_replay.cc) runs it over the seeds and over every input kept in
// test/fuzz/png_io_fuzz/.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/alloc.h"
#include "png_io/fuzz_input.h"
#include "png_io/png_io.h"

// A header may declare up to 1,000,000 x 1,000,000 pixels, and the reader
// then asks for the whole buffer at once, which the fuzzer's malloc limit
// reports as a crash. Inputs declaring more pixels than this are skipped:
// the huge-size paths are covered by the unit tests.
static const uint64_t kMaxPixels = uint64_t{1} << 24;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool repair_crcs = data[0] & 1;
  std::vector<uint8_t> png(data + 1, data + size);
  if (repair_crcs) png = fuzz_input::with_repaired_crcs(png.data(), png.size());
  if (fuzz_input::declares_more_pixels_than(png.data(), png.size(), kMaxPixels))
    return 0;
  FILE* in = fmemopen(png.data(), png.size(), "rb");
  if (in == nullptr) return 0;

  static tq::Allocator allocator;
  static tq::MessageSink messages;
  static rwpng_info info;
  info.alloc = &allocator;
  info.messages = &messages;
  int status = rwpng_read_image(in, &info);
  fclose(in);

  if (status != info.retval || info.png_ptr != nullptr ||
      info.info_ptr != nullptr || info.jmpbuf_armed)
    abort();
  if (status != RWPNG_OK && status != RWPNG_BAD_SIGNATURE &&
      status != RWPNG_READ_NO_MEMORY && status != RWPNG_READ_ERROR)
    abort();
  if (status == RWPNG_OK) {
    if (info.rgba_data == nullptr || info.row_pointers == nullptr ||
        info.channels != 4 || info.rowbytes != 4 * size_t{info.width})
      abort();
    for (png_uint_32 y = 0; y < info.height; ++y)
      if (info.row_pointers[y] != info.rgba_data + y * info.rowbytes) abort();
    if (info.animation.present &&
        info.animation.run_pixels < uint64_t{info.width} * info.height)
      abort();
    allocator.release(info.rgba_data);
    allocator.release(info.row_pointers);
    info.rgba_data = nullptr;
    info.row_pointers = nullptr;
    apng_release(&info.animation, &allocator);
    rwpng_colour_release(&info.colour, &allocator);
  } else if (info.rgba_data != nullptr || info.row_pointers != nullptr ||
             info.animation.frames != nullptr || info.colour.iccp != nullptr) {
    abort();
  }
  if (allocator.live() != 0) abort();
  return 0;
}
