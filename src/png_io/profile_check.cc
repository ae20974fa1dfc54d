// SPDX-License-Identifier: MIT
#include "png_io/profile_check.h"

#include <cstring>

#include "png_io/chunk_bytes.h"
#include "png_io/guard.h"
#include "png_io/libpng_setup.h"
#include "png_io/memory_source.h"

namespace {

// The profile's reader, in the frame of rwpng_rgb_profile_alone while the
// guard runs read_profile: plain data, so that an error's jump may leave it.
struct profile_read {
  png_byte head[8 + 25 + 8];  // signature, IHDR, the iCCP chunk's header
  png_byte tail[4 + 8];       // its CRC, the IDAT chunk's header
  memory_source source;
  png_structp png_ptr;
  png_infop info_ptr;
};

// libpng reads the chunks before the image data, and stops at its header,
// with the limits of the file's reader.
void read_profile(rwpng_info*, void* arg) {
  profile_read* r = static_cast<profile_read*>(arg);
  rwpng_set_read_limits(r->png_ptr);
  png_read_info(r->png_ptr, r->info_ptr);
}

}  // namespace

bool rwpng_took_rgb_profile(png_structp png_ptr, png_infop info_ptr) {
  png_charp name = nullptr;
  int method = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  // libpng takes no profile shorter than its 128-byte header and the tag
  // count; the colour space stands at byte 16.
  return png_get_iCCP(png_ptr, info_ptr, &name, &method, &profile, &length) &&
         memcmp(profile + 16, "RGB ", 4) == 0;
}

bool rwpng_rgb_profile_alone(rwpng_info* info, int colour_type,
                             const png_byte* iccp, png_uint_32 length) {
  profile_read r;
  memset(&r, 0, sizeof r);
  memcpy(r.head, kRwpngSignature, 8);
  png_byte* ihdr = r.head + 8;
  rwpng_put_chunk_header(ihdr, 13, "IHDR");
  png_save_uint_32(ihdr + 8, 1);
  png_save_uint_32(ihdr + 12, 1);
  ihdr[16] = 8;
  ihdr[17] = (colour_type & PNG_COLOR_MASK_COLOR) ? PNG_COLOR_TYPE_RGB
                                                  : PNG_COLOR_TYPE_GRAY;
  rwpng_put_chunk_crc(ihdr, 13);
  rwpng_put_chunk_header(r.head + 8 + 25, length, "iCCP");
  png_save_uint_32(r.tail, rwpng_chunk_crc("iCCP", iccp, length));
  rwpng_put_chunk_header(r.tail + 4, 0, "IDAT");
  memory_source_begin(&r.source);
  memory_source_add(&r.source, r.head, sizeof r.head);
  memory_source_add(&r.source, iccp, length);
  memory_source_add(&r.source, r.tail, sizeof r.tail);

  r.png_ptr = rwpng_new_read_struct(info);
  if (!r.png_ptr) return false;
  r.info_ptr = png_create_info_struct(r.png_ptr);
  bool rgb = false;
  if (r.info_ptr) {
    png_set_read_fn(r.png_ptr, &r.source, memory_source_read);
    rgb = rwpng_guard(info, read_profile, &r) &&
          rwpng_took_rgb_profile(r.png_ptr, r.info_ptr);
  }
  png_destroy_read_struct(&r.png_ptr, &r.info_ptr, nullptr);
  return rgb;
}
