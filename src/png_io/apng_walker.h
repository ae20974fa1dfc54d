// SPDX-License-Identifier: MIT
//
// The chunk walker of an animated PNG's read. It is libpng's read function:
// it reads the file from its source, walks the chunk stream and takes acTL,
// fcTL and fdAT out of it, so libpng never sees, stores or limits them and
// every other chunk reaches libpng exactly as before. Frame chunks may come
// before acTL (an fcTL before it, both before the image data, is a valid
// order): those before the image data are held until acTL comes. A file
// that does not animate keeps its later frame chunks, which libpng ignores
// as it always did; those it held libpng would ignore as well. (libpng's own
// unknown-chunk callback would read every unknown chunk into memory first,
// up to its 8 MB limit, which frame data outgrows and other chunks need not
// cost.)
//
// The walker checks the animation rules as the chunks go by, adds each
// frame's record to the animation and keeps its zlib stream, as IDAT chunks
// ready for a reader of the frame's size, in one buffer for all frames
// (apng_frame_data), which apng_decoder.h turns into pixels. A broken rule
// is kept in the animation's `error`; libpng's error ends the read when
// memory runs out.
//
// The walker's state is plain data in the reader's frame: a libpng error
// may leave it behind, and apng_walker_release frees what it holds.
#ifndef TONAQ_PNG_IO_APNG_WALKER_H_
#define TONAQ_PNG_IO_APNG_WALKER_H_

#include <png.h>

#include <cstddef>
#include <cstdint>

#include "png_io/apng.h"
#include "png_io/chunk_bytes.h"

// Where the walker gets the file's bytes: exactly `n` of them into `out`,
// or png_error.
using apng_source_fn = rwpng_source_fn;

// What the walker leaves for the frame decoder.
struct apng_frame_data {
  // The start of a PNG for one frame: the signature, IHDR (its size to be
  // filled in), PLTE and tRNS as libpng took them.
  png_byte prefix[8 + 25 + 12 + 768 + 12 + 256];
  size_t prefix_size;
  // For every frame but the default image, in file order: the size of its
  // data (a uint64_t), then its data: its fdAT payloads as IDAT chunks.
  png_bytep bytes;
  size_t size;
  size_t capacity;
};

struct apng_walker {
  rwpng_animation* animation;  // the record's, filled as the chunks go by
  apng_source_fn source;
  void* source_state;
  png_infop info_ptr;   // the reader's, for the header's values
  png_byte header[8];   // length and type of the chunk being passed on
  unsigned header_pos;  // header bytes already handed to libpng
  uint64_t pass_left;   // bytes of that chunk not yet handed over
  int seen_ihdr;
  int seen_idat;
  int after_idat;  // a chunk other than IDAT followed the image data
  png_uint_32 next_sequence;
  // The file's own header values, taken before libpng's transformations
  // change what it reports.
  int bits_per_pixel;
  int interlaced;
  // The last frame's: payload bytes of its fdAT chunks so far, the most its
  // data may take (zlib's bound on storing its raw rows), and where its
  // data's size stands in `frame_data`.
  uint64_t zlib_bytes;
  uint64_t zlib_limit;
  size_t size_at;
  // Frame chunks before acTL (and the image data), taken once acTL comes:
  // how many fcTL, the first one's length, payload and whether its CRC
  // matched, and whether an fdAT came.
  int early_fctls;
  png_uint_32 early_fctl_length;
  png_byte early_fctl[26];
  int early_fctl_sound;
  int early_fdat;
  apng_frame_data frame_data;
};

// Starts a read from `source` (the signature already read) for `png_ptr`,
// whose read function becomes the walker's, into `animation`, which holds
// nothing yet.
void apng_walker_begin(apng_walker* walker, rwpng_animation* animation,
                       apng_source_fn source, void* source_state,
                       png_structp png_ptr, png_infop info_ptr);

// After png_read_end: the rules only the whole file shows. 0, or 25 with
// the animation's `error` set (also for a rule broken on the way).
int apng_walker_finish(apng_walker* walker);

// Frees the frame data.
void apng_walker_release(apng_walker* walker, tq::Allocator* alloc);

#endif  // TONAQ_PNG_IO_APNG_WALKER_H_
