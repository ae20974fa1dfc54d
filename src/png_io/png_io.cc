// SPDX-License-Identifier: MIT
#include "png_io/png_io.h"

#include <cstdint>
#include <cstring>

#include "png_io/apng_decoder.h"
#include "png_io/apng_walker.h"
#include "png_io/colour_watch.h"
#include "png_io/guard.h"
#include "png_io/libpng_setup.h"

// Plain C style on purpose: libpng reports errors with a longjmp back into
// the guard of each step (guard.h), which skips destructors, so no object
// with a destructor lives in any of these frames, and whatever must survive
// the jump (structure handles, buffers) is kept in the record or in the
// caller's state.

// ---------------------------------------------------------------------------
// Reading

namespace {

// What one read keeps beside the record: the colour watch reads the file,
// and the animation walker takes its chunks out of the stream before
// libpng sees it.
struct read_state {
  colour_watch watch;
  apng_walker walker;
};

// Ends a read that created both structures: no structure or buffer of this
// call survives it.
int read_failed(rwpng_info* info, read_state* state, int status) {
  png_structp png_ptr = static_cast<png_structp>(info->png_ptr);
  png_infop info_ptr = static_cast<png_infop>(info->info_ptr);
  png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  info->alloc->release(info->rgba_data);
  info->rgba_data = nullptr;
  info->alloc->release(info->row_pointers);
  info->row_pointers = nullptr;
  apng_walker_release(&state->walker, info->alloc);
  apng_release(&info->animation, info->alloc);
  rwpng_colour_release(&info->colour, info->alloc);
  return info->retval = status;
}

bool product_overflows(size_t a, size_t b) {
  return b != 0 && a > SIZE_MAX / b;
}

// The chunks before the image data, and the layout of the rows to come.
void read_header(rwpng_info* info, void* arg) {
  read_state* state = static_cast<read_state*>(arg);
  png_structp png_ptr = static_cast<png_structp>(info->png_ptr);
  png_infop info_ptr = static_cast<png_infop>(info->info_ptr);
  rwpng_set_read_limits(png_ptr);  // which may allocate, and fail
  png_read_info(png_ptr, info_ptr);
  colour_watch_end(&state->watch);
  png_get_IHDR(png_ptr, info_ptr, &info->width, &info->height, nullptr, nullptr,
               &info->interlaced, nullptr, nullptr);
  info->gamma = 0;
  png_get_gAMA(png_ptr, info_ptr, &info->gamma);
  rwpng_read_rgba8_rows(png_ptr, info_ptr, info->width);
  info->rowbytes = png_get_rowbytes(png_ptr, info_ptr);
  info->channels = png_get_channels(png_ptr, info_ptr);
}

// The pixel buffer and its row pointers, as the header sizes them. 0 or 24.
int allocate_image(rwpng_info* info) {
  if (product_overflows(info->rowbytes, info->height) ||
      rwpng_exceeds_pixel_limit(info, uint64_t{info->width} * info->height) ||
      (info->rgba_data = static_cast<png_bytep>(
           info->alloc->allocate(info->rowbytes * info->height))) == nullptr) {
    info->messages->print("palmill readpng:  unable to allocate image data\n");
    return RWPNG_READ_NO_MEMORY;
  }
  if (product_overflows(info->height, sizeof(png_bytep)) ||
      (info->row_pointers = static_cast<png_bytepp>(info->alloc->allocate(
           info->height * sizeof(png_bytep)))) == nullptr) {
    info->messages->print(
        "palmill readpng:  unable to allocate row pointers\n");
    return RWPNG_READ_NO_MEMORY;
  }
  for (png_uint_32 y = 0; y < info->height; ++y)
    info->row_pointers[y] = info->rgba_data + y * info->rowbytes;
  return RWPNG_OK;
}

// The image data, and every chunk after it to IEND.
void read_pixels(rwpng_info* info, void*) {
  png_structp png_ptr = static_cast<png_structp>(info->png_ptr);
  png_read_image(png_ptr, info->row_pointers);
  png_read_end(png_ptr, nullptr);
}

// Forgets what a previous file left in the record (its buffers were the
// caller's to release).
void start_read(rwpng_info* info) {
  info->rgba_data = nullptr;
  info->row_pointers = nullptr;
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  apng_release(&info->animation, info->alloc);
  memset(&info->animation, 0, sizeof info->animation);
  rwpng_colour_release(&info->colour, info->alloc);
}

}  // namespace

bool rwpng_exceeds_pixel_limit(const rwpng_info* info, uint64_t pixels) {
  return info->max_pixels != 0 && pixels > info->max_pixels;
}

namespace {

// libpng's structures for the check of a header, in the caller's frame.
struct header_check {
  png_structp png_ptr;
  png_infop info_ptr;
  png_uint_32 width;
  png_uint_32 height;
};

// The header as the reader meets it in IHDR: libpng checks it there.
void check_header(rwpng_info*, void* arg) {
  const header_check* check = static_cast<const header_check*>(arg);
  png_set_IHDR(check->png_ptr, check->info_ptr, check->width, check->height, 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
}

}  // namespace

int rwpng_check_rgba_header(rwpng_info* info, png_uint_32 width,
                            png_uint_32 height) {
  header_check check{rwpng_new_read_struct(info), nullptr, width, height};
  if (check.png_ptr == nullptr) return info->retval = RWPNG_READ_NO_MEMORY;
  check.info_ptr = png_create_info_struct(check.png_ptr);
  int status = RWPNG_READ_NO_MEMORY;
  if (check.info_ptr != nullptr)
    status =
        rwpng_guard(info, check_header, &check) ? RWPNG_OK : RWPNG_READ_ERROR;
  png_destroy_read_struct(&check.png_ptr, &check.info_ptr, nullptr);
  return info->retval = status;
}

int rwpng_read_image(FILE* infile, rwpng_info* info) {
  start_read(info);
  png_byte signature[8];
  if (fread(signature, 1, sizeof signature, infile) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0)
    return info->retval = RWPNG_BAD_SIGNATURE;

  png_structp png_ptr = rwpng_new_read_struct(info);
  if (png_ptr == nullptr) return info->retval = RWPNG_READ_NO_MEMORY;
  png_infop info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == nullptr) {
    png_destroy_read_struct(&png_ptr, nullptr, nullptr);
    return info->retval = RWPNG_READ_NO_MEMORY;
  }
  info->png_ptr = png_ptr;
  info->info_ptr = info_ptr;
  read_state state;
  colour_watch_begin(&state.watch, infile, info, png_ptr, info_ptr);
  apng_walker_begin(&state.walker, &info->animation, colour_watch_read,
                    &state.watch, png_ptr, info_ptr);
  png_set_sig_bytes(png_ptr, sizeof signature);

  if (!rwpng_guard(info, read_header, &state))
    return read_failed(info, &state, RWPNG_READ_ERROR);
  if (state.watch.out_of_memory)
    return read_failed(info, &state, RWPNG_READ_NO_MEMORY);
  int status = allocate_image(info);
  if (status == RWPNG_OK && !rwpng_guard(info, read_pixels, nullptr))
    status = RWPNG_READ_ERROR;
  if (status == RWPNG_OK) status = apng_walker_finish(&state.walker);
  if (status == RWPNG_OK)
    status = apng_decode_frames(info, &state.walker.frame_data);
  if (status != RWPNG_OK) return read_failed(info, &state, status);

  apng_walker_release(&state.walker, info->alloc);
  png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  return info->retval = RWPNG_OK;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Ends the writer, whatever the outcome of its last operation.
int writer_done(rwpng_info* info, int status) {
  png_structp png_ptr = static_cast<png_structp>(info->png_ptr);
  png_infop info_ptr = static_cast<png_infop>(info->info_ptr);
  png_destroy_write_struct(&png_ptr, &info_ptr);
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  return info->retval = status;
}

png_structp writer_of(rwpng_info* info) {
  return static_cast<png_structp>(info->png_ptr);
}

// Everything before the image data.
void write_header(rwpng_info* info, void* outfile) {
  png_structp png_ptr = writer_of(info);
  png_infop info_ptr = static_cast<png_infop>(info->info_ptr);
  png_init_io(png_ptr, static_cast<FILE*>(outfile));
  rwpng_set_compression(png_ptr);
  png_set_IHDR(png_ptr, info_ptr, info->width, info->height, info->sample_depth,
               PNG_COLOR_TYPE_PALETTE, info->interlaced,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png_ptr, info_ptr, info->palette, info->num_palette);
  if (info->num_trans > 0)
    png_set_tRNS(png_ptr, info_ptr, info->trans, info->num_trans, nullptr);
  if (info->gamma > 0) png_set_gAMA(png_ptr, info_ptr, info->gamma);
  // IHDR and gAMA, then the input's own colour chunks, then PLTE onwards.
  png_write_info_before_PLTE(png_ptr, info_ptr);
  rwpng_colour_write(png_ptr, &info->colour);
  if (info->animation.present) apng_write_actl(png_ptr, &info->animation);
  png_write_info(png_ptr, info_ptr);
  if (info->animation.present)
    apng_write_default_fctl(png_ptr, &info->animation);
  // Rows come one index per byte; libpng packs them for depths below 8.
  png_set_packing(png_ptr);
}

void write_one_row(rwpng_info* info, void*) {
  png_write_row(writer_of(info), info->indexed_data);
}

void write_rows(rwpng_info* info, void*) {
  png_write_image(writer_of(info), info->row_pointers);
}

void write_end(rwpng_info* info, void*) {
  png_write_end(writer_of(info), nullptr);
}

void write_rows_and_end(rwpng_info* info, void*) {
  write_rows(info, nullptr);
  write_end(info, nullptr);
}

// A step after which the writer stays: 0, or `failure` with the writer
// gone. With no writer, nothing happens.
int keep_writing(rwpng_info* info, rwpng_step step, int failure) {
  if (info->png_ptr == nullptr) return info->retval = RWPNG_OK;
  if (!rwpng_guard(info, step, nullptr)) return writer_done(info, failure);
  return info->retval = RWPNG_OK;
}

// The last step: the writer goes, whatever its outcome (0 or `failure`).
int finish_writing(rwpng_info* info, rwpng_step step, int failure) {
  if (info->png_ptr == nullptr) return info->retval = RWPNG_OK;
  bool written = rwpng_guard(info, step, nullptr);
  return writer_done(info, written ? RWPNG_OK : failure);
}

}  // namespace

int rwpng_write_image_init(FILE* outfile, rwpng_info* info) {
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  info->error_errno = 0;

  png_structp png_ptr = rwpng_new_write_struct(info);
  if (png_ptr == nullptr) return info->retval = RWPNG_WRITE_NO_MEMORY;
  png_infop info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == nullptr) {
    png_destroy_write_struct(&png_ptr, nullptr);
    return info->retval = RWPNG_WRITE_NO_MEMORY;
  }
  info->png_ptr = png_ptr;
  info->info_ptr = info_ptr;
  if (!rwpng_guard(info, write_header, outfile))
    return writer_done(info, RWPNG_WRITE_INIT_ERROR);
  return info->retval = RWPNG_OK;
}

int rwpng_write_one_row(rwpng_info* info) {
  return keep_writing(info, write_one_row, RWPNG_WRITE_ROW_ERROR);
}

int rwpng_write_all_rows(rwpng_info* info) {
  return finish_writing(info, write_rows_and_end, RWPNG_WRITE_ALL_ERROR);
}

int rwpng_write_rows(rwpng_info* info) {
  return keep_writing(info, write_rows, RWPNG_WRITE_ALL_ERROR);
}

int rwpng_write_close(rwpng_info* info) {
  return finish_writing(info, write_end, RWPNG_WRITE_ROW_ERROR);
}
