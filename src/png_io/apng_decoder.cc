// SPDX-License-Identifier: MIT
#include "png_io/apng_decoder.h"

#include <cstring>

#include "png_io/chunk_bytes.h"
#include "png_io/guard.h"
#include "png_io/libpng_setup.h"
#include "png_io/memory_source.h"
#include "png_io/png_io.h"

namespace {

const png_byte kIend[12] = {0,   0,   0,    0,    'I',  'E',
                            'N', 'D', 0xae, 0x42, 0x60, 0x82};
constexpr size_t kIhdrAt = 8;     // the IHDR chunk in the prefix
constexpr size_t kIhdrSize = 25;  // length, type, 13 bytes, CRC

// One frame's read, in the frame of decode_frame while the guard runs
// read_frame: plain data, so that an error's jump may leave it.
struct frame_read {
  const rwpng_frame* frame;
  png_byte ihdr[kIhdrSize];  // the file's IHDR with the frame's size
  memory_source source;
  png_structp png_ptr;
  png_infop info_ptr;
  png_bytep pixels;  // where its first pixel goes
};

void read_frame(rwpng_info*, void* arg) {
  frame_read* r = static_cast<frame_read*>(arg);
  const png_uint_32 width = r->frame->width;
  png_read_info(r->png_ptr, r->info_ptr);
  rwpng_read_rgba8_rows(r->png_ptr, r->info_ptr, width);
  // Row by row into the run, pass by pass, as png_read_image does.
  const int passes = png_set_interlace_handling(r->png_ptr);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < r->frame->height; ++y)
      png_read_row(r->png_ptr, r->pixels + 4 * (uint64_t{y} * width), nullptr);
  png_read_end(r->png_ptr, nullptr);
}

// Decodes frame `index`, whose data is `size` bytes at `data`, into its
// place in rgba_data. 0, 24 or 25.
int decode_frame(rwpng_info* info, const apng_frame_data* d, size_t index,
                 const png_byte* data, size_t size) {
  frame_read r;
  memset(&r, 0, sizeof r);
  r.frame = &info->animation.frames[index];
  memcpy(r.ihdr, d->prefix + kIhdrAt, kIhdrSize);
  png_save_uint_32(r.ihdr + 8, r.frame->width);
  png_save_uint_32(r.ihdr + 12, r.frame->height);
  rwpng_put_chunk_crc(r.ihdr, 13);
  memory_source_begin(&r.source);
  memory_source_add(&r.source, d->prefix, kIhdrAt);
  memory_source_add(&r.source, r.ihdr, kIhdrSize);
  memory_source_add(&r.source, d->prefix + kIhdrAt + kIhdrSize,
                    d->prefix_size - kIhdrAt - kIhdrSize);
  memory_source_add(&r.source, data, size);
  memory_source_add(&r.source, kIend, sizeof kIend);
  r.pixels = info->rgba_data + 4 * r.frame->pixel_offset;

  r.png_ptr = rwpng_new_read_struct(info);
  if (!r.png_ptr) return RWPNG_READ_NO_MEMORY;
  r.info_ptr = png_create_info_struct(r.png_ptr);
  if (!r.info_ptr) {
    png_destroy_read_struct(&r.png_ptr, nullptr, nullptr);
    return RWPNG_READ_NO_MEMORY;
  }
  png_set_read_fn(r.png_ptr, &r.source, memory_source_read);
  bool decoded = rwpng_guard(info, read_frame, &r);
  png_destroy_read_struct(&r.png_ptr, &r.info_ptr, nullptr);
  if (decoded) return RWPNG_OK;
  apng_fail(&info->animation, "frame %zu cannot be decoded", index);
  return RWPNG_READ_ERROR;
}

// The place of every frame in the run of pixels. 0, or 24 when the run
// cannot be counted.
int lay_out_frames(rwpng_info* info) {
  rwpng_animation* a = &info->animation;
  uint64_t run = uint64_t{info->width} * info->height;
  for (size_t k = 0; k < a->frame_count; ++k) {
    rwpng_frame* f = &a->frames[k];
    if (f->is_default) continue;
    uint64_t pixels = uint64_t{f->width} * f->height;
    f->pixel_offset = run;
    if (pixels > UINT64_MAX / 4 - run) return RWPNG_READ_NO_MEMORY;
    run += pixels;
  }
  a->run_pixels = run;
  return RWPNG_OK;
}

// rgba_data enlarged to the whole run. 0 or 24.
int hold_the_run(rwpng_info* info) {
  const uint64_t run = info->animation.run_pixels;
  if (run > SIZE_MAX / 4 || rwpng_exceeds_pixel_limit(info, run))
    return RWPNG_READ_NO_MEMORY;
  void* grown = info->alloc->reallocate(info->rgba_data, 4 * run);
  if (!grown) return RWPNG_READ_NO_MEMORY;
  info->rgba_data = static_cast<png_bytep>(grown);
  for (png_uint_32 y = 0; y < info->height; ++y)
    info->row_pointers[y] = info->rgba_data + y * info->rowbytes;
  return RWPNG_OK;
}

}  // namespace

int apng_decode_frames(rwpng_info* info, const apng_frame_data* frame_data) {
  const rwpng_animation* a = &info->animation;
  if (!a->present) return RWPNG_OK;
  int status = lay_out_frames(info);
  if (status == RWPNG_OK) status = hold_the_run(info);
  if (status != RWPNG_OK) {
    info->messages->print("palmill readpng:  unable to allocate image data\n");
    return status;
  }
  const png_byte* next = frame_data->bytes;
  for (size_t k = 0; k < a->frame_count && status == RWPNG_OK; ++k) {
    if (a->frames[k].is_default) continue;
    uint64_t size;
    memcpy(&size, next, sizeof size);
    status = decode_frame(info, frame_data, k, next + sizeof size,
                          static_cast<size_t>(size));
    next += sizeof size + size;
  }
  return status;
}
