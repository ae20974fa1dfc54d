// SPDX-License-Identifier: MIT
// libFuzzer target for the whole per-file run: read, train, order the
// palette, map and write, from a memory stream to a memory stream. Any input
// must end in a reader's status or in a palette PNG of the same size that
// reads back, with every allocation released and the record left clean.
//
// An input is two option bytes and then the PNG: the first chooses the
// palette size (1 + byte), the second the sample factor (1 + its low seven
// bits modulo 30) and, with its top bit, gives every chunk its right CRC
// first (see fuzz_input.h). The options stand ahead of the file so that
// mutating them never touches a chunk and its CRC. scripts/fuzz builds and runs this target;
// the replay test (test/fuzz_replay.cc) runs it over the seeds and over
// every input kept in test/fuzz/run_fuzz/.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "png_io/fuzz_input.h"
#include "png_io/png_io.h"
#include "tonaq/context.h"
#include "tonaq/run.h"

namespace {

// Training and mapping cost grows with the pixel count; the reader's own
// target takes the large images, this one the many small ones.
const uint64_t kMaxPixels = uint64_t{1} << 16;

bool record_is_clean(const rwpng_info& info) {
  return info.rgba_data == nullptr && info.row_pointers == nullptr &&
         info.indexed_data == nullptr && info.png_ptr == nullptr &&
         info.info_ptr == nullptr && !info.jmpbuf_armed;
}

// The written file must read back with the input's size and interlacing
// and hold no more colours than asked for.
void check_output(const uint8_t* bytes, size_t size, png_uint_32 width,
                  png_uint_32 height, int interlaced, int colours) {
  FILE* in = fmemopen(const_cast<uint8_t*>(bytes), size, "rb");
  if (in == nullptr) abort();
  static tq::Allocator allocator;
  static tq::MessageSink messages;
  static rwpng_info back;
  back.alloc = &allocator;
  back.messages = &messages;
  int status = rwpng_read_image(in, &back);
  fclose(in);
  if (status != RWPNG_OK || back.width != width || back.height != height ||
      back.interlaced != interlaced)
    abort();
  // An animation comes back animated: its colours are those of every frame.
  uint64_t pixels = back.animation.present ? back.animation.run_pixels
                                           : uint64_t{width} * height;
  std::set<uint32_t> seen;
  const unsigned char* p = back.rgba_data;
  for (uint64_t i = 0; i < pixels; ++i, p += 4)
    seen.insert(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                uint32_t{p[2]} << 8 | p[3]);
  if (seen.size() > static_cast<size_t>(colours)) abort();
  allocator.release(back.rgba_data);
  allocator.release(back.row_pointers);
  back.rgba_data = nullptr;
  back.row_pointers = nullptr;
  apng_release(&back.animation, &allocator);
  rwpng_colour_release(&back.colour, &allocator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int colours = 1 + data[0];
  int sample_factor = 1 + (data[1] & 0x7f) % 30;
  const bool repair_crcs = data[1] & 0x80;
  std::vector<uint8_t> png(data + 2, data + size);
  if (repair_crcs) png = fuzz_input::with_repaired_crcs(png.data(), png.size());
  if (png.empty() ||
      fuzz_input::declares_more_pixels_than(png.data(), png.size(), kMaxPixels))
    return 0;

  FILE* in = fmemopen(png.data(), png.size(), "rb");
  if (in == nullptr) return 0;
  char* written = nullptr;
  size_t written_size = 0;
  FILE* out = open_memstream(&written, &written_size);
  if (out == nullptr) abort();

  // One context for every input, as one for a batch of files.
  static tq::Context* ctx = tq::context_new();
  if (ctx == nullptr) abort();
  const rwpng_info& image = ctx->image;
  long live_before = ctx->alloc.live();
  int status =
      tq::tonaq_stream(ctx, in, out, sample_factor, colours, 0);  // closes in
  if (fclose(out) != 0) abort();

  if (ctx->alloc.live() != live_before || !record_is_clean(image)) abort();
  if (status != image.retval && status != 0) abort();
  if (status == 0) {
    check_output(reinterpret_cast<const uint8_t*>(written), written_size,
                 image.width, image.height, image.interlaced, colours);
  } else if (status != RWPNG_BAD_SIGNATURE && status != RWPNG_READ_ERROR &&
             status != RWPNG_READ_NO_MEMORY) {
    abort();  // nothing but the input can fail here
  }
  free(written);
  return 0;
}
