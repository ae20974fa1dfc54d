// SPDX-License-Identifier: MIT
// The PNG file layer: the only code that talks to libpng.
//
// rwpng_read_image decodes any PNG (every colour type, bit depth and
// interlacing) into 8-bit RGBA rows in one contiguous buffer; the writer turns
// a palette, its transparency and rows of indices into a palette PNG with the
// chunks IHDR, [gAMA], [the input's colour-space chunks], PLTE, [tRNS], IDAT,
// IEND at zlib level 9 (colour_chunks.h says which are carried).
//
// Every operation returns a status (0 or one of the PNG layer's codes in
// common/status.h) and stores it in `retval`. libpng errors reach
// rwpng_error_callback, which prints one line and longjmps back to the
// recovery point the running operation armed in `jmpbuf`; so no object
// with a destructor may live in a frame between an arming and libpng.
// Warnings are silenced.
#ifndef TONAQ_PNG_IO_PNG_IO_H_
#define TONAQ_PNG_IO_PNG_IO_H_

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/status.h"
#include "png_io/apng.h"
#include "png_io/colour_chunks.h"

// One image between files and memory. Process-wide in the program, reused for
// every file and never cleared as a whole; a released pointer is cleared.
struct rwpng_info {
  double gamma;          // file gamma (gAMA / 100000), 0 when the file has none
  png_uint_32 width;
  png_uint_32 height;
  size_t rowbytes;       // bytes per row of rgba_data: 4 * width
  void* png_ptr;         // libpng structure of the operation in progress
  void* info_ptr;
  png_color palette[256];
  png_byte trans[256];   // alpha of palette entry k
  png_bytep rgba_data;   // height rows of rowbytes bytes: R, G, B, A
  png_bytep indexed_data;     // one row of indices, or the whole image
  png_bytepp row_pointers;    // rows of rgba_data after a read; index rows
                              // before rwpng_write_all_rows
  jmp_buf jmpbuf;        // recovery point of the operation in progress
  int interlaced;        // 0 none, 1 Adam7; the output keeps it
  int channels;          // always 4 after a read
  int sample_depth;      // bits per index in the output: 8
  int num_palette;       // 1 to 256
  int num_trans;         // leading entries written to tRNS; 0: no tRNS
  int retval;            // status of the last operation
  int jmpbuf_armed;      // non-zero while an operation's recovery point is live
  int error_errno;       // errno when libpng's last error reached the
                         // callback, before it printed: why a write the
                         // stream refused failed (a full disk, say)
  rwpng_colour colour;   // the input's colour-space chunks, as they stood
  uint64_t max_pixels;   // set by the caller: a read of more pixels (all
                         // frames) fails as if memory ran out; 0: no limit
  rwpng_animation animation;  // after a read: the frames, when the file
                              // animates; then rgba_data holds them all
};

// libpng's error function: keeps errno in the record's error_errno, prints
// "rwpng libpng error: %s\n" and jumps to the armed recovery point; without
// a record (or an armed point) it prints the severe-error line and ends the
// process with status 99.
void rwpng_error_callback(png_structp png_ptr, png_const_charp message);

// Reads one PNG from `infile` (left open). 0: width, height, interlaced,
// gamma, colour, rowbytes, channels, rgba_data and row_pointers are set and
// both buffers belong to the caller (release with tq_free; `colour` stays
// the record's, see rwpng_colour_release). 21, 24, 25: no buffer and no
// libpng structure is left, rgba_data and row_pointers are null, and
// `colour` holds nothing.
// Grey and RGB pixels equal to a tRNS colour key get alpha 0, the key taken,
// as libpng takes it, by its low bits below 16 bits per sample. Ancillary
// chunks that cannot change the pixels or the gamma are skipped unread, so
// the memory a read takes follows from the header's width and height.
// With an animation, rgba_data holds animation.run_pixels pixels: the default
// image's rows, then every other frame's rows in file order (see apng.h);
// a damaged animation fails with 25 and its reason in animation.error.
// More pixels than a non-zero max_pixels fail with 24 and the line of a
// failed allocation of the pixels.
int rwpng_read_image(FILE* infile, rwpng_info* info);

// Creates the writer on `outfile` and writes everything before the image
// data from width, height, sample_depth, interlaced, palette, num_palette,
// trans, num_trans, gamma and colour. 0, 34 or 35. Never flushes or closes
// `outfile`. Clears error_errno, so after a failed write it holds that
// write's errno.
int rwpng_write_image_init(FILE* outfile, rwpng_info* info);
// Writes the next row from indexed_data (non-interlaced output). 0 or 55;
// after 55 the writer is gone.
int rwpng_write_one_row(rwpng_info* info);
// Writes every row through row_pointers, then IEND, and releases the writer.
// 0 or 45.
int rwpng_write_all_rows(rwpng_info* info);
// Writes every row through row_pointers and keeps the writer, for the
// frames that follow the image data. 0 or 45; after 45 the writer is gone.
int rwpng_write_rows(rwpng_info* info);
// Writes IEND after the last row and releases the writer. 0 or 55.
// With no writer (png_ptr null) each write operation does nothing, returns 0.
int rwpng_write_close(rwpng_info* info);

// For the animation layer, which decodes and encodes each frame as an
// image of its own exactly as the file's image is: libpng structures with
// the program's error, warning and memory functions (null when out of
// memory), the reader's transformations to 8-bit RGBA for the header read
// into `info_ptr`, and the writer's compression.
png_structp rwpng_new_read_struct(rwpng_info* info);
png_structp rwpng_new_write_struct(rwpng_info* info);
void rwpng_request_rgba8(png_structp png_ptr, png_infop info_ptr);
void rwpng_set_compression(png_structp png_ptr);
// Whether a read of `pixels` pixels breaks the record's max_pixels.
bool exceeds_pixel_limit(const rwpng_info* info, uint64_t pixels);

#endif  // TONAQ_PNG_IO_PNG_IO_H_
