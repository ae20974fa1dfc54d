// SPDX-License-Identifier: MIT
// The reader's colour watch: it reads the file for libpng (as the source of
// the animation walker, libpng's read function), sees every chunk go by on
// its way to libpng and fills the record's colour chunks (colour_chunks.h),
// so that what is carried is the file's own chunk, never a value libpng
// derives from another one.
//
// Which chunk is carried: the first of each type with a good CRC, when it
// stands before PLTE and IDAT and has the length and values PNG gives it
// (sRGB intent 0 to 3; cHRM chromaticities each a point of the diagram: x
// and y within 0 and 1, y above 0 and x + y at most 1; cICP with matrix 0
// and range 0 or 1); a later one never stands in for it.
//
// Profiles: the watch reads an iCCP chunk (before PLTE and IDAT, of at most
// 8,000,000 bytes) whole before libpng sees it, and hides it from libpng
// when its CRC is bad, so a damaged profile counts as absent and the next
// one stands in for it. The first sound one goes on to libpng; every iCCP
// after it, and every other one, is hidden, so a file of repeated profiles
// costs the reading of its bytes and one inflation at most. That profile is
// carried when it is an RGB one that libpng accepts (see profile_check.h,
// also for a profile libpng passed by for an earlier sRGB chunk); then sRGB
// is not.
//
// The watch is plain data in the reader's frame, alive for one read; the one
// buffer it fills is the record's profile, which the caller frees on failure.
#ifndef TONAQ_PNG_IO_COLOUR_WATCH_H_
#define TONAQ_PNG_IO_COLOUR_WATCH_H_

#include <png.h>

#include <cstdio>

#include "png_io/colour_chunks.h"

struct rwpng_info;

struct colour_watch {
  FILE* file;
  rwpng_info* info;     // its colour chunks are filled as the chunks go by
  png_structp png_ptr;  // to ask whether libpng accepted the profile
  png_infop info_ptr;
  int phase;  // next bytes: chunk header, data or CRC
  png_byte header[8];
  int header_served;
  png_uint_32 length;
  png_uint_32 data_left;
  const png_byte* data_from;  // the data when read ahead (a profile), or
                              // null: from the file
  png_byte crc[4];
  int crc_left;
  int crc_read_ahead;
  int kind;           // the fixed-size chunk being captured, or -1
  png_bytep capture;  // where its payload goes
  int before_plte_and_idat;
  int decided[kRwpngSmallChunkKinds];  // the first sound one was seen
  int iccp_passed;      // a sound iCCP went on to libpng; no other one does
  int iccp_pending;     // it awaits libpng's verdict
  int iccp_after_srgb;  // libpng passes it by unread for an earlier sRGB
  int out_of_memory;    // a profile worth keeping could not be held
};

// Starts watching `file`, just after the 8 signature bytes, for a read whose
// carried chunks go to info->colour (released first).
void colour_watch_begin(colour_watch* watch, FILE* file, rwpng_info* info,
                        png_structp png_ptr, png_infop info_ptr);
// Reads `length` bytes of what libpng is to see into `out`, for the reader
// that sits between the watch and libpng (the animation walker's source,
// with the watch as its state), which hands the chunks on as they come. A
// short read is libpng's "Read Error", as with its own read function.
void colour_watch_read(void* watch, png_structp png_ptr, png_bytep out,
                       size_t length);
// After png_read_info: settles the profile if libpng's verdict is still
// open, and drops what cannot be carried together (sRGB beside iCCP).
void colour_watch_end(colour_watch* watch);

#endif  // TONAQ_PNG_IO_COLOUR_WATCH_H_
