// libFuzzer target for the reader: any input must end in a status, with no
// buffer and no libpng structure left behind after a failure.
//
// scripts/fuzz builds and runs this target; the replay test
// (test/fuzz_replay.cc) runs it over the seeds and over every input kept in
// test/fuzz/png_io_fuzz/.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "png_io/alloc.h"
#include "png_io/png_io.h"

// A header may declare up to 1,000,000 x 1,000,000 pixels, and the reader
// then asks for the whole buffer at once, which the fuzzer's malloc limit
// reports as a crash. Inputs declaring more pixels than this are skipped:
// the huge-size paths are covered by the unit tests.
static const uint64_t kMaxPixels = uint64_t{1} << 24;

static uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The IHDR has to be the first chunk, so its width and height sit at bytes
// 16 to 23 of any file libpng gets as far as allocating for.
static bool declares_too_many_pixels(const uint8_t* data, size_t size) {
  if (size < 24) return false;
  return uint64_t{be32(data + 16)} * be32(data + 20) > kMaxPixels;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || declares_too_many_pixels(data, size)) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;

  static rwpng_info info;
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
    tq_free(info.rgba_data);
    tq_free(info.row_pointers);
    info.rgba_data = nullptr;
    info.row_pointers = nullptr;
  } else if (info.rgba_data != nullptr || info.row_pointers != nullptr) {
    abort();
  }
  return 0;
}
