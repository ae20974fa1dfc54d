// SPDX-License-Identifier: MIT
#include "png_io/colour_watch.h"

#include <cstring>

#include "common/alloc.h"
#include "png_io/chunk_bytes.h"
#include "png_io/libpng_setup.h"
#include "png_io/png_io.h"
#include "png_io/profile_check.h"

// Plain C style, like the rest of the layer: the read function runs inside
// libpng and may leave by its error longjmp.

namespace {

enum Phase { kHeader, kData, kCrc };
constexpr int kIccp = kRwpngSmallChunkKinds;  // kinds below it: the table's

int kind_of(const png_byte type[4]) {
  for (int k = 0; k < kRwpngSmallChunkKinds; ++k)
    if (memcmp(type, kRwpngSmallChunks[k].type, 4) == 0) return k;
  if (memcmp(type, "iCCP", 4) == 0) return kIccp;
  return -1;
}

rwpng_colour* colour_of(colour_watch* watch) { return &watch->info->colour; }

rwpng_small_chunk* small_chunk(colour_watch* watch, int kind) {
  return &(colour_of(watch)->*kRwpngSmallChunks[kind].chunk);
}

// Eight chromaticities (white, red, green, blue; x then y) in units of
// 1/100000: each a point of the chromaticity diagram (x and y within 0 and
// 1, x + y at most 1), with y above 0 so that the colours they name exist.
bool chromaticities_valid(const png_byte* bytes) {
  for (int point = 0; point < 4; ++point) {
    png_uint_32 x = png_get_uint_32(bytes + 8 * point);
    png_uint_32 y = png_get_uint_32(bytes + 8 * point + 4);
    if (x > 100000 || y == 0 || y > 100000 - x) return false;
  }
  return true;
}

// The values PNG gives each fixed-size chunk.
bool values_valid(int kind, const png_byte* bytes) {
  const char* type = kRwpngSmallChunks[kind].type;
  if (memcmp(type, "sRGB", 4) == 0) return bytes[0] <= 3;  // rendering intent
  if (memcmp(type, "cHRM", 4) == 0) return chromaticities_valid(bytes);
  if (memcmp(type, "cICP", 4) == 0)
    return bytes[2] == 0 && bytes[3] <= 1;  // RGB; range flag
  return true;
}

void read_exactly(png_structp png_ptr, FILE* file, png_bytep out,
                  size_t length) {
  if (length > 0 && fread(out, 1, length, file) != length)
    png_error(png_ptr, "Read Error");  // libpng's own function's words
}

void read_file(void* file, png_structp png_ptr, png_bytep out, size_t n) {
  read_exactly(png_ptr, static_cast<FILE*>(file), out, n);
}

// Reads past `length` bytes: what a chunk libpng never sees costs.
void skip_bytes(png_structp png_ptr, FILE* file, png_uint_32 length) {
  rwpng_skip_bytes(png_ptr, read_file, file, length);
}

void drop_profile(colour_watch* watch) {
  rwpng_colour* colour = colour_of(watch);
  watch->info->alloc->release(colour->iccp);
  colour->iccp = nullptr;
  colour->iccp_length = 0;
}

// The profile that went on to libpng is carried when libpng took it and it
// is an RGB one; or, when libpng passed it by for an earlier sRGB, when
// libpng takes it standing alone.
void settle_profile(colour_watch* watch) {
  if (!watch->iccp_pending) return;
  watch->iccp_pending = 0;
  const rwpng_colour* colour = colour_of(watch);
  bool carried =
      rwpng_took_rgb_profile(watch->png_ptr, watch->info_ptr) ||
      (watch->iccp_after_srgb &&
       rwpng_rgb_profile_alone(
           watch->info, png_get_color_type(watch->png_ptr, watch->info_ptr),
           colour->iccp, static_cast<png_uint_32>(colour->iccp_length)));
  if (!carried) drop_profile(watch);
}

// An iCCP chunk whose header was just read: read whole, and true (to go on
// to libpng from memory) when it is the first sound one before PLTE and
// IDAT; otherwise it is read past and hidden. One whose length libpng
// refuses is left to libpng, to fail as it always has.
bool take_profile(colour_watch* watch, png_structp png_ptr,
                  png_uint_32 length) {
  if (length > PNG_UINT_31_MAX) return true;
  // No profile libpng keeps is larger than its chunk limit, and a
  // compressed one larger than that cannot be a profile worth reading.
  if (watch->iccp_passed || !watch->before_plte_and_idat ||
      length > kRwpngChunkMallocMax) {
    skip_bytes(png_ptr, watch->file, length);
    skip_bytes(png_ptr, watch->file, 4);  // its CRC
    return false;
  }
  rwpng_colour* colour = colour_of(watch);
  colour->iccp = static_cast<png_bytep>(
      watch->info->alloc->allocate(length > 0 ? length : 1));
  if (colour->iccp == nullptr) {
    // The read fails once libpng has the header chunks.
    watch->out_of_memory = 1;
    skip_bytes(png_ptr, watch->file, length);
    skip_bytes(png_ptr, watch->file, 4);
    return false;
  }
  colour->iccp_length = length;
  read_exactly(png_ptr, watch->file, colour->iccp, length);
  read_exactly(png_ptr, watch->file, watch->crc, 4);
  if (!rwpng_crc_matches(
          rwpng_chunk_crc(watch->header + 4, colour->iccp, length),
          watch->crc)) {
    drop_profile(watch);
    return false;
  }
  watch->iccp_passed = 1;
  watch->iccp_pending = 1;  // libpng's verdict comes with the next chunk
  watch->iccp_after_srgb =
      png_get_valid(watch->png_ptr, watch->info_ptr, PNG_INFO_sRGB) != 0;
  watch->data_from = colour->iccp;
  watch->crc_read_ahead = 1;
  return true;
}

// Decides where the payload of a fixed-size chunk just announced goes.
void start_capture(colour_watch* watch, int kind, png_uint_32 length) {
  if (!watch->before_plte_and_idat) return;
  // The first sound chunk of a type decides: a later one never stands in
  // for a first that is malformed or has values PNG does not allow.
  if (watch->decided[kind]) return;
  if (length != kRwpngSmallChunks[kind].length) {
    watch->decided[kind] = 1;
    return;
  }
  watch->kind = kind;
  watch->capture = small_chunk(watch, kind)->bytes;
}

// After the CRC: keeps a captured payload if the chunk is sound.
void finish_capture(colour_watch* watch) {
  if (watch->kind < 0) return;
  if (rwpng_crc_matches(
          rwpng_chunk_crc(watch->header + 4, watch->capture, watch->length),
          watch->crc)) {
    watch->decided[watch->kind] = 1;
    small_chunk(watch, watch->kind)->present =
        values_valid(watch->kind, watch->capture);
  }
  watch->kind = -1;
  watch->capture = nullptr;
}

// At a chunk boundary: reads the next header that libpng is to see,
// skipping the chunks it is not to see, and prepares what comes after it.
void next_chunk(colour_watch* watch, png_structp png_ptr) {
  settle_profile(watch);  // libpng is done with the previous chunk
  watch->data_from = nullptr;
  watch->crc_read_ahead = 0;
  for (;;) {
    read_exactly(png_ptr, watch->file, watch->header, 8);
    png_uint_32 length = png_get_uint_32(watch->header);
    int kind = kind_of(watch->header + 4);
    if (memcmp(watch->header + 4, "PLTE", 4) == 0 ||
        memcmp(watch->header + 4, "IDAT", 4) == 0)
      watch->before_plte_and_idat = 0;
    if (kind == kIccp && !take_profile(watch, png_ptr, length)) continue;
    watch->length = length;
    if (kind >= 0 && kind != kIccp) start_capture(watch, kind, length);
    break;
  }
  watch->header_served = 0;
  watch->data_left = watch->length;
  watch->crc_left = 4;
  watch->phase = kHeader;
}

}  // namespace

void colour_watch_begin(colour_watch* watch, FILE* file, rwpng_info* info,
                        png_structp png_ptr, png_infop info_ptr) {
  rwpng_colour_release(&info->colour, info->alloc);
  memset(watch, 0, sizeof *watch);
  watch->file = file;
  watch->info = info;
  watch->png_ptr = png_ptr;
  watch->info_ptr = info_ptr;
  watch->kind = -1;
  watch->before_plte_and_idat = 1;
  watch->phase = kCrc;  // as if a chunk had just ended: the next is a header
  watch->crc_left = 0;
}

void colour_watch_read(void* state, png_structp png_ptr, png_bytep out,
                       size_t length) {
  colour_watch* watch = static_cast<colour_watch*>(state);
  while (length > 0) {
    if (watch->phase == kCrc && watch->crc_left == 0)
      next_chunk(watch, png_ptr);
    size_t step = 0;
    if (watch->phase == kHeader) {
      step = 8 - static_cast<size_t>(watch->header_served);
      if (step > length) step = length;
      memcpy(out, watch->header + watch->header_served, step);
      watch->header_served += static_cast<int>(step);
      if (watch->header_served == 8)
        watch->phase = watch->data_left > 0 ? kData : kCrc;
    } else if (watch->phase == kData) {
      step = watch->data_left < length ? watch->data_left : length;
      const png_uint_32 at = watch->length - watch->data_left;
      if (watch->data_from != nullptr) {
        memcpy(out, watch->data_from + at, step);
      } else {
        read_exactly(png_ptr, watch->file, out, step);
        if (watch->capture != nullptr) memcpy(watch->capture + at, out, step);
      }
      watch->data_left -= static_cast<png_uint_32>(step);
      if (watch->data_left == 0) watch->phase = kCrc;
    } else {
      step = static_cast<size_t>(watch->crc_left) < length
                 ? static_cast<size_t>(watch->crc_left)
                 : length;
      png_byte* crc = watch->crc + (4 - watch->crc_left);
      if (watch->crc_read_ahead) {
        memcpy(out, crc, step);
      } else {
        read_exactly(png_ptr, watch->file, out, step);
        memcpy(crc, out, step);
      }
      watch->crc_left -= static_cast<int>(step);
      if (watch->crc_left == 0) finish_capture(watch);
    }
    out += step;
    length -= step;
  }
}

void colour_watch_end(colour_watch* watch) {
  settle_profile(watch);
  rwpng_colour* colour = colour_of(watch);
  if (colour->iccp != nullptr) colour->srgb.present = 0;
}
