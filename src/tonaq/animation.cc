// SPDX-License-Identifier: MIT
#include "tonaq/animation.h"

#include <cstdint>
#include <cstdio>

#include "common/status.h"

namespace tq {

// Sizes the work of a run and writes the frames of an animation. The row count starts from the
// image's height and adds the other frames, while the pixel count is read from the animation
// record when there is one. write_frames takes the frames in order and, for each, allocates index
// rows, maps its RGBA pixels into them, passes them to the writer and frees them, so one frame's
// indices are held at a time.
uint64_t run_pixel_count(const rwpng_info* info) {
  if (info->animation.present) return info->animation.run_pixels;
  return static_cast<uint64_t>(info->width) * info->height;
}

uint64_t run_row_count(const rwpng_info* info) {
  uint64_t rows = info->height;
  if (!info->animation.present) return rows;
  const rwpng_animation* a = &info->animation;
  // The default frame is skipped because the image's height already counts it: a height of 100
  // with further frames of 40 and 60 rows gives 200.
  for (size_t k = 0; k < a->frame_count; ++k)
    if (!a->frames[k].is_default) rows += a->frames[k].height;
  return rows;
}

void report_animation(const rwpng_info* info, int verbose) {
  if (!verbose || !info->animation.present) return;
  png_uint_32 frames = info->animation.num_frames;
  info->messages->print("  animation of %u frame%s\n", frames,
                        frames == 1 ? "" : "s");
  info->messages->flush();
}

namespace {

// A frame's index rows in one block; null when memory runs out. The frame
// lies inside the canvas, whose rows the reader held, so the sizes fit.
png_bytepp allocate_frame_rows(Allocator* alloc, const rwpng_frame* f) {
  size_t width = f->width;
  size_t height = f->height;
  png_bytepp rows =
      static_cast<png_bytepp>(alloc->allocate(height * sizeof(png_bytep)));
  png_bytep indices = static_cast<png_bytep>(alloc->allocate(width * height));
  if (!rows || !indices) {
    alloc->release(rows);
    alloc->release(indices);
    return nullptr;
  }
  // rows[0] is the address of the block itself, which free_frame_rows relies on to release it.
  for (size_t y = 0; y < height; ++y) rows[y] = indices + y * width;
  return rows;
}

void free_frame_rows(Allocator* alloc, png_bytepp rows) {
  if (!rows) return;
  alloc->release(rows[0]);
  alloc->release(rows);
}

}  // namespace

int write_frames(Context* ctx, rwpng_info* info, map_row_fn map,
                 ProgressSteps* rows_done) {
  const rwpng_animation* a = &info->animation;
  if (!a->present) return 0;
  for (size_t k = 0; k < a->frame_count; ++k) {
    const rwpng_frame* f = &a->frames[k];
    if (f->is_default) continue;
    png_bytepp rows = allocate_frame_rows(info->alloc, f);
    if (!rows) {
      info->messages->print(
          "  insufficient memory for indexed data and/or row pointers\n");
      info->messages->flush();
      rwpng_write_close(info);
      return TONAQ_NO_INDEX_MEMORY;
    }
    const unsigned char* pixels = info->rgba_data + 4 * f->pixel_offset;
    for (png_uint_32 y = 0; y < f->height; ++y) {
      // The row offset is widened to 64 bits before it is multiplied, so a large frame cannot wrap
      // it. Row 2 of a frame 10 wide starts 80 bytes in.
      map(ctx, pixels + 4 * (uint64_t{y} * f->width), f->width, rows[y]);
      rows_done->advance(1);
    }
    int status = apng_write_frame(info, f, rows);
    // Freed before the status is looked at, so a failed write gives the rows back too.
    free_frame_rows(info->alloc, rows);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace tq
