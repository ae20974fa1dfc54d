// SPDX-License-Identifier: MIT
// libpng structures as every part of the PNG layer makes them: with the
// program's error function (see guard.h), no warnings and the record's
// allocator (so the allocation-failure tests reach libpng's out-of-memory
// paths too); a reader's limits and its transformation to 8-bit RGBA; a
// writer's compression. The file's own image, each frame of an animation
// and the check of a profile are all read and written this way.
#ifndef TONAQ_PNG_IO_LIBPNG_SETUP_H_
#define TONAQ_PNG_IO_LIBPNG_SETUP_H_

#include <png.h>

#include "common/alloc.h"

struct rwpng_info;

// libpng's upstream limits, whatever its build's defaults: no chunk libpng
// keeps (an iCCP profile, say) may take more than this many bytes.
constexpr png_alloc_size_t kRwpngChunkMallocMax = 8000000;

// A reader or writer whose error pointer is `info` and whose memory comes
// from info->alloc; null when out of memory.
png_structp rwpng_new_read_struct(rwpng_info* info);
png_structp rwpng_new_write_struct(rwpng_info* info);
// The allocator of the record whose libpng structure `png_ptr` is.
tq::Allocator* rwpng_allocator_of(png_structp png_ptr);

// The reader's limits: ancillary chunks that cannot change the pixels or
// the gamma are skipped unread, no kept chunk takes more than
// kRwpngChunkMallocMax bytes and at most 1000 are kept.
void rwpng_set_read_limits(png_structp png_ptr);

// Asks for 8-bit RGBA rows whatever the header read into `info_ptr` says
// and updates `info_ptr` to them; png_error unless a row is then `width`
// pixels of 4 channels.
void rwpng_read_rgba8_rows(png_structp png_ptr, png_infop info_ptr,
                           png_uint_32 width);

// The writer's compression, the same for the image and every frame.
void rwpng_set_compression(png_structp png_ptr);

#endif  // TONAQ_PNG_IO_LIBPNG_SETUP_H_
