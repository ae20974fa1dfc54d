// SPDX-License-Identifier: MIT
// The PNG file layer: the only code that talks to libpng.
//
// rwpng_read_image decodes any PNG (every colour type, bit depth and
// interlacing) into 8-bit RGBA rows in one contiguous buffer; the writer turns
// a palette, its transparency and rows of indices into a palette PNG with the
// chunks IHDR, [gAMA], [the input's colour-space chunks], PLTE, [tRNS], IDAT,
// IEND at zlib level 9 (colour_watch.h says which are carried).
//
// Every operation returns a status (0 or one of the PNG layer's codes in
// common/status.h) and stores it in `retval`. Each runs its libpng calls in
// guarded steps (guard.h): a libpng error prints one line and jumps back to
// the guard's recovery point in `jmpbuf`. Warnings are silenced.
// Everything the layer allocates, libpng's own structures included, comes
// from the record's allocator, and every line it prints goes to the
// record's message sink; records share nothing, so two of them may be read
// and written on two threads at once.
#ifndef TONAQ_PNG_IO_PNG_IO_H_
#define TONAQ_PNG_IO_PNG_IO_H_

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/alloc.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "png_io/apng.h"
#include "png_io/apng_writer.h"
#include "png_io/colour_chunks.h"

// One image between files and memory: one a context, reused for every file
// and never cleared as a whole; a released pointer is cleared.
struct rwpng_info {
  tq::Allocator* alloc;       // gives every buffer and libpng structure here
  tq::MessageSink* messages;  // where the layer's lines go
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
  jmp_buf jmpbuf;             // recovery point of the guard in progress
  int interlaced;        // 0 none, 1 Adam7; the output keeps it
  int channels;          // always 4 after a read
  int sample_depth;      // bits per index in the output: 8
  int num_palette;       // 1 to 256
  int num_trans;         // leading entries written to tRNS; 0: no tRNS
  int retval;            // status of the last operation
  int jmpbuf_armed;      // non-zero while a guard's recovery point is live
  // Where an error goes that comes when no guard's point is armed: the
  // caller's top frame, armed there with no destructor in between, which
  // then ends the conversion with RWPNG_UNRECOVERABLE.
  jmp_buf fatal_point;
  int fatal_armed;
  int error_errno;       // errno when libpng's last error reached the
                         // callback, before it printed: why a write the
                         // stream refused failed (a full disk, say)
  rwpng_colour colour;   // the input's colour-space chunks, as they stood
  uint64_t max_pixels;   // set by the caller: a read of more pixels (all
                         // frames) fails as if memory ran out; 0: no limit
  rwpng_animation animation;  // after a read: the frames, when the file
                              // animates; then rgba_data holds them all
};

// Reads one PNG from `infile` (left open). 0: width, height, interlaced,
// gamma, colour, rowbytes, channels, rgba_data and row_pointers are set and
// both buffers belong to the caller (release with the record's allocator;
// `colour` stays the record's, see rwpng_colour_release). 21, 24, 25: no buffer
// and no libpng structure is left, rgba_data and row_pointers are null, and
// `colour` holds nothing.
// Grey and RGB pixels equal to a tRNS colour key get alpha 0, the key taken,
// as libpng takes it, by its low bits below 16 bits per sample. Ancillary
// chunks that cannot change the pixels or the gamma are skipped unread, so
// the memory a read takes follows from the header's width and height.
// With an animation, rgba_data holds animation.run_pixels pixels: the default
// image's rows, then every other frame's rows in file order (see apng.h);
// a damaged animation fails with 25 and its reason in animation.error; the
// frames (animation.frames) belong to the record: apng_release frees them.
// More pixels than a non-zero max_pixels fail with 24 and the line of a
// failed allocation of the pixels.
int rwpng_read_image(FILE* infile, rwpng_info* info);

// Whether `pixels` pixels are more than the record's max_pixels allows.
bool rwpng_exceeds_pixel_limit(const rwpng_info* info, uint64_t pixels);
// For pixels that come without a file: whether the reader would take the
// header of an 8-bit RGBA PNG of `width` x `height`, not interlaced, by
// libpng's rules for IHDR, its limits on the size among them. 0; 25 after
// libpng's line, as a read of such a file fails; 24 with no memory for
// the check, after no line.
int rwpng_check_rgba_header(rwpng_info* info, png_uint_32 width,
                            png_uint_32 height);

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

// The frames of an animation follow the image data: apng_write_frame
// (apng_writer.h) writes each after the image's last row, before
// rwpng_write_close.

#endif  // TONAQ_PNG_IO_PNG_IO_H_
