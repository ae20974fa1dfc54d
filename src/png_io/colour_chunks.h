// SPDX-License-Identifier: MIT
// What an input says about its colour space, carried to its output.
//
// The pixels are never converted, so an output shows the input's colours only
// if it says what the input said: the chunks sRGB, cHRM, iCCP, cICP, mDCV and
// cLLI are kept as they stood in the file (payload byte for byte) and written
// before PLTE. gAMA is not among them: it goes through libpng as before.
//
// They are taken from the byte stream as libpng reads it (colour_read_fn), so
// what is carried is the file's own chunk, never a value libpng derives from
// another one. The same read function hides from libpng every iCCP chunk
// after the first, so a file of repeated profiles costs the reading of its
// bytes and one inflation at most.
//
// Which chunk is carried: the first of each type with a good CRC, when it
// stands before PLTE and IDAT and has the length and values PNG gives it
// (sRGB intent 0 to 3; cHRM chromaticities within 0 to 1; cICP with matrix 0
// and range 0 or 1); a later one never stands in for it. The first iCCP is
// carried when libpng accepted its profile (or, if an sRGB chunk made libpng
// pass it by, when it inflates whole within libpng's limit) and the profile
// is an RGB one (the output is a palette image); then sRGB is not.
#ifndef TONAQ_PNG_IO_COLOUR_CHUNKS_H_
#define TONAQ_PNG_IO_COLOUR_CHUNKS_H_

#include <png.h>

#include <cstddef>
#include <cstdio>

#include "common/alloc.h"

// One fixed-size chunk: its payload when `present`.
struct rwpng_small_chunk {
  int present;
  png_byte bytes[32];
};

// The carried chunks of one image. All absent after a read of a file that
// has none. `iccp` (keyword, NUL, method, compressed profile) is on the heap,
// from the record's allocator and owned by the record: the next read, or
// rwpng_colour_release, frees it.
struct rwpng_colour {
  rwpng_small_chunk srgb;  // 1 byte
  rwpng_small_chunk chrm;  // 32 bytes
  rwpng_small_chunk cicp;  // 4 bytes
  rwpng_small_chunk mdcv;  // 24 bytes
  rwpng_small_chunk clli;  // 8 bytes
  png_bytep iccp;
  size_t iccp_length;
};

// Frees the profile to `alloc`, the record's allocator, and marks every
// chunk absent.
void rwpng_colour_release(rwpng_colour* colour, tq::Allocator* alloc);

// Writes the present chunks with png_write_chunk: iCCP or sRGB, then cHRM,
// cICP, mDCV, cLLI. Call between png_write_info_before_PLTE and
// png_write_info. libpng errors longjmp as for any write call.
void rwpng_colour_write(png_structp png_ptr, const rwpng_colour* colour);

// The reading side. colour_watch is the read function's state; it lives for
// one read and holds nothing that needs releasing (the one buffer it fills
// is in `colour`, which the caller frees on failure).
struct colour_watch {
  FILE* file;
  rwpng_colour* colour;  // filled as the chunks go by
  png_structp png_ptr;   // to ask whether libpng accepted the profile
  png_infop info_ptr;
  int phase;             // next bytes: chunk header, data or CRC
  png_byte header[8];
  int header_served;
  png_uint_32 data_left;
  png_byte crc[4];
  int crc_left;
  int kind;              // which carried chunk this is, or -1
  png_uint_32 length;
  png_bytep capture;     // where its payload goes (null: not kept)
  int before_plte_and_idat;
  int decided[5];        // the first sound sRGB, cHRM, cICP, mDCV, cLLI was seen
  int iccp_seen;         // an iCCP has reached libpng; later ones do not
  int iccp_pending;      // the first iCCP awaits libpng's verdict
  int iccp_after_srgb;   // libpng refuses it unread for an earlier sRGB
  int out_of_memory;     // a profile worth keeping could not be held
};

// Starts watching `file`, just after the 8 signature bytes, for a read whose
// carried chunks go to `colour` (released first).
void colour_watch_begin(colour_watch* watch, FILE* file, rwpng_colour* colour,
                        png_structp png_ptr, png_infop info_ptr);
// The libpng read function (png_set_read_fn with the watch as io pointer).
// A short read is libpng's "Read Error", as with its own function.
void colour_read_fn(png_structp png_ptr, png_bytep out, size_t length);
// The same for a reader that sits between the watch and libpng (the
// animation walker), which hands the chunks on as they come.
void colour_read(colour_watch* watch, png_structp png_ptr, png_bytep out,
                 size_t length);
// After png_read_info: settles the first profile if libpng's verdict is
// still open, and drops what cannot be carried together (sRGB beside iCCP).
void colour_watch_end(colour_watch* watch, png_structp png_ptr);

#endif  // TONAQ_PNG_IO_COLOUR_CHUNKS_H_
