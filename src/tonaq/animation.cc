// SPDX-License-Identifier: MIT
#include "tonaq/animation.h"

#include <cstdint>
#include <cstdio>

#include "common/alloc.h"
#include "common/message_stream.h"
#include "common/status.h"

namespace tq {

uint64_t run_pixel_count(const rwpng_info* info) {
  if (info->animation.present) return info->animation.run_pixels;
  return static_cast<uint64_t>(info->width) * info->height;
}

void report_animation(const rwpng_info* info, int verbose) {
  if (!verbose || !info->animation.present) return;
  png_uint_32 frames = info->animation.num_frames;
  fprintf(tq::message_stream(), "  animation of %u frame%s\n", frames,
          frames == 1 ? "" : "s");
  fflush(tq::message_stream());
}

namespace {

// A frame's index rows in one block; null when memory runs out. The frame
// lies inside the canvas, whose rows the reader held, so the sizes fit.
png_bytepp allocate_frame_rows(const rwpng_frame* f) {
  size_t width = f->width;
  size_t height = f->height;
  png_bytepp rows =
      static_cast<png_bytepp>(tq_malloc(height * sizeof(png_bytep)));
  png_bytep indices = static_cast<png_bytep>(tq_malloc(width * height));
  if (!rows || !indices) {
    tq_free(rows);
    tq_free(indices);
    return nullptr;
  }
  for (size_t y = 0; y < height; ++y) rows[y] = indices + y * width;
  return rows;
}

void free_frame_rows(png_bytepp rows) {
  if (!rows) return;
  tq_free(rows[0]);
  tq_free(rows);
}

}  // namespace

int write_frames(rwpng_info* info, map_row_fn map, bool exact) {
  const rwpng_animation* a = &info->animation;
  if (!a->present) return 0;
  for (size_t k = 0; k < a->frame_count; ++k) {
    const rwpng_frame* f = &a->frames[k];
    if (f->is_default) continue;
    png_bytepp rows = allocate_frame_rows(f);
    if (!rows) {
      fprintf(tq::message_stream(),
              "  insufficient memory for indexed data and/or row pointers\n");
      fflush(tq::message_stream());
      rwpng_write_close(info);
      return TONAQ_NO_INDEX_MEMORY;
    }
    const unsigned char* pixels = info->rgba_data + 4 * f->pixel_offset;
    for (png_uint_32 y = 0; y < f->height; ++y)
      map(pixels + 4 * (uint64_t{y} * f->width), f->width, exact, rows[y]);
    int status = apng_write_frame(info, f, rows);
    free_frame_rows(rows);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace tq
