// SPDX-License-Identifier: MIT
// Whether an embedded colour profile is carried: when libpng accepts it and
// it is an RGB profile (the output is a palette image, for which PNG allows
// no other kind).
//
// libpng judges a profile as it reads the iCCP chunk, unless an sRGB chunk
// came first: then it passes the profile by unread (it takes one of the
// two). Such a profile is judged by libpng all the same, by a reader of its
// own that sees the profile standing alone, so that it fares exactly as it
// would without the sRGB chunk.
#ifndef TONAQ_PNG_IO_PROFILE_CHECK_H_
#define TONAQ_PNG_IO_PROFILE_CHECK_H_

#include <png.h>

struct rwpng_info;

// libpng took a profile into `info_ptr`, and it is an RGB one.
bool rwpng_took_rgb_profile(png_structp png_ptr, png_infop info_ptr);

// Whether libpng takes `iccp` (an iCCP chunk's `length` bytes of payload)
// as an RGB profile when it reads it in an image of `colour_type` that has
// no other colour chunk: a reader (with the record's error function,
// guarded) of the signature, a 1 x 1 IHDR of that kind of colour, the iCCP
// chunk and the header of an IDAT chunk. False also when memory runs out.
bool rwpng_rgb_profile_alone(rwpng_info* info, int colour_type,
                             const png_byte* iccp, png_uint_32 length);

#endif  // TONAQ_PNG_IO_PROFILE_CHECK_H_
