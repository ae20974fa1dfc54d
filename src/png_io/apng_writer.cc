// SPDX-License-Identifier: MIT
#include "png_io/apng_writer.h"

#include <cstring>

#include "png_io/guard.h"
#include "png_io/libpng_setup.h"
#include "png_io/png_io.h"

namespace {

png_const_bytep type_of(const char* name) {
  return reinterpret_cast<png_const_bytep>(name);
}

void write_fctl(png_structp png_ptr, rwpng_animation* a, const rwpng_frame* f) {
  png_byte data[26];
  png_save_uint_32(data, a->next_sequence++);
  png_save_uint_32(data + 4, f->width);
  png_save_uint_32(data + 8, f->height);
  png_save_uint_32(data + 12, f->x_offset);
  png_save_uint_32(data + 16, f->y_offset);
  png_save_uint_16(data + 20, f->delay_num);
  png_save_uint_16(data + 22, f->delay_den);
  data[24] = f->dispose_op;
  data[25] = f->blend_op;
  png_write_chunk(png_ptr, type_of("fcTL"), data, 26);
}

// One frame's writer, in the frame of apng_write_frame while the guard
// runs write_frame: plain data, so that an error's jump may leave it.
// libpng writes the frame as a PNG of its own through pass_on, which drops
// the signature and every chunk but IDAT and writes each IDAT to the output
// as an fdAT chunk, as the bytes come.
struct frame_write {
  rwpng_info* info;
  const rwpng_frame* frame;
  png_bytepp rows;
  png_structp png_ptr;  // the frame's writer
  png_infop info_ptr;
  png_structp output;  // the record's writer
  size_t signature_left;
  png_byte header[8];  // the chunk libpng is writing
  size_t header_size;
  png_uint_32 data_left;
  size_t crc_left;
  bool idat;
};

void pass_on(png_structp png_ptr, png_bytep data, size_t n) {
  frame_write* w = static_cast<frame_write*>(png_get_io_ptr(png_ptr));
  while (n > 0) {
    size_t k;
    if (w->signature_left > 0) {
      k = n < w->signature_left ? n : w->signature_left;
      w->signature_left -= k;
    } else if (w->header_size < 8) {
      k = n < 8 - w->header_size ? n : 8 - w->header_size;
      memcpy(w->header + w->header_size, data, k);
      w->header_size += k;
      if (w->header_size == 8) {
        w->data_left = png_get_uint_32(w->header);
        w->crc_left = 4;
        w->idat = memcmp(w->header + 4, "IDAT", 4) == 0;
        if (w->idat) {
          png_byte sequence[4];
          png_save_uint_32(sequence, w->info->animation.next_sequence++);
          png_write_chunk_start(w->output, type_of("fdAT"), w->data_left + 4);
          png_write_chunk_data(w->output, sequence, 4);
        }
      }
    } else if (w->data_left > 0) {
      k = n < w->data_left ? n : w->data_left;
      if (w->idat) png_write_chunk_data(w->output, data, k);
      w->data_left -= static_cast<png_uint_32>(k);
    } else {
      // libpng's CRC of the IDAT chunk; the fdAT chunk gets its own.
      k = n < w->crc_left ? n : w->crc_left;
      w->crc_left -= k;
      if (w->crc_left == 0) {
        if (w->idat) png_write_chunk_end(w->output);
        w->header_size = 0;
      }
    }
    data += k;
    n -= k;
  }
}

void flush_nothing(png_structp) {}

void write_frame(rwpng_info* info, void* arg) {
  frame_write* w = static_cast<frame_write*>(arg);
  write_fctl(w->output, &info->animation, w->frame);
  w->png_ptr = rwpng_new_write_struct(info);
  if (!w->png_ptr) png_error(w->output, "Out of memory for a frame");
  w->info_ptr = png_create_info_struct(w->png_ptr);
  if (!w->info_ptr) png_error(w->png_ptr, "Out of memory for a frame");
  png_set_write_fn(w->png_ptr, w, pass_on, flush_nothing);
  rwpng_set_compression(w->png_ptr);
  png_set_IHDR(w->png_ptr, w->info_ptr, w->frame->width, w->frame->height,
               info->sample_depth, PNG_COLOR_TYPE_PALETTE, info->interlaced,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(w->png_ptr, w->info_ptr, info->palette, info->num_palette);
  if (info->num_trans > 0)
    png_set_tRNS(w->png_ptr, w->info_ptr, info->trans, info->num_trans,
                 nullptr);
  png_write_info(w->png_ptr, w->info_ptr);
  png_set_packing(w->png_ptr);
  png_write_image(w->png_ptr, w->rows);
  png_write_end(w->png_ptr, nullptr);
}

}  // namespace

void apng_write_actl(png_structp png_ptr, const rwpng_animation* a) {
  png_byte data[8];
  png_save_uint_32(data, a->num_frames);
  png_save_uint_32(data + 4, a->num_plays);
  png_write_chunk(png_ptr, type_of("acTL"), data, 8);
}

void apng_write_default_fctl(png_structp png_ptr, rwpng_animation* a) {
  a->next_sequence = 0;
  if (a->frame_count > 0 && a->frames[0].is_default)
    write_fctl(png_ptr, a, &a->frames[0]);
}

int apng_write_frame(rwpng_info* info, const rwpng_frame* frame,
                     png_bytepp index_rows) {
  if (info->png_ptr == nullptr) return info->retval = RWPNG_OK;
  frame_write w;
  memset(&w, 0, sizeof w);
  w.info = info;
  w.frame = frame;
  w.rows = index_rows;
  w.output = static_cast<png_structp>(info->png_ptr);
  w.signature_left = 8;
  bool written = rwpng_guard(info, write_frame, &w);
  if (w.png_ptr) png_destroy_write_struct(&w.png_ptr, &w.info_ptr);
  if (written) return info->retval = RWPNG_OK;
  // The output is broken: its writer goes as well.
  png_infop info_ptr = static_cast<png_infop>(info->info_ptr);
  png_destroy_write_struct(&w.output, &info_ptr);
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  return info->retval = RWPNG_WRITE_ROW_ERROR;
}
