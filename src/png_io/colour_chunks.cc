// SPDX-License-Identifier: MIT
#include "png_io/colour_chunks.h"

#include <zlib.h>

#include <cstring>
#include <initializer_list>

#include "png_io/png_io.h"

// Plain C style, like the rest of the layer: the read function runs inside
// libpng and may leave by its error longjmp.

namespace {


enum Phase { kHeader, kData, kCrc };
enum Kind { kSrgb, kChrm, kCicp, kMdcv, kClli, kIccp, kKinds };

struct KindInfo {
  char type[5];
  png_uint_32 length;  // the one length PNG allows; 0 for iCCP
};
const KindInfo kKindInfo[kKinds] = {
    {"sRGB", 1}, {"cHRM", 32}, {"cICP", 4}, {"mDCV", 24}, {"cLLI", 8}, {"iCCP", 0}};

// No profile libpng keeps is larger than its upstream chunk limit, and a
// compressed one larger than that cannot be a profile libpng accepted.
constexpr png_uint_32 kIccpMax = 8000000;

const rwpng_small_chunk* small_chunk(const rwpng_colour* colour, int kind) {
  switch (kind) {
    case kSrgb: return &colour->srgb;
    case kChrm: return &colour->chrm;
    case kCicp: return &colour->cicp;
    case kMdcv: return &colour->mdcv;
    case kClli: return &colour->clli;
    default: return nullptr;
  }
}

rwpng_small_chunk* small_chunk(rwpng_colour* colour, int kind) {
  return const_cast<rwpng_small_chunk*>(
      small_chunk(static_cast<const rwpng_colour*>(colour), kind));
}

void write_chunk(png_structp png_ptr, int kind, const png_byte* bytes,
                 size_t length) {
  png_write_chunk(png_ptr, reinterpret_cast<png_const_bytep>(kKindInfo[kind].type),
                  bytes, length);
}

int kind_of(const png_byte type[4]) {
  for (int k = 0; k < kKinds; ++k)
    if (memcmp(type, kKindInfo[k].type, 4) == 0) return k;
  return -1;
}

// Eight chromaticities (white, red, green, blue; x then y) in units of
// 1/100000: each a point of the chromaticity diagram, with y above 0 so
// that the colours they name exist.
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
  switch (kind) {
    case kSrgb: return bytes[0] <= 3;                     // rendering intent
    case kChrm: return chromaticities_valid(bytes);
    case kCicp: return bytes[2] == 0 && bytes[3] <= 1;   // RGB; range flag
    default: return true;
  }
}

bool crc_matches(const png_byte type[4], const png_byte* data,
                 png_uint_32 length, const png_byte stored[4]) {
  uLong crc = crc32(0L, type, 4);
  if (length > 0) crc = crc32(crc, data, length);
  return (crc & 0xffffffffUL) == png_get_uint_32(stored);
}

void read_exactly(png_structp png_ptr, FILE* file, png_bytep out, size_t length) {
  if (length > 0 && fread(out, 1, length, file) != length)
    png_error(png_ptr, "Read Error");  // libpng's own function's words
}

// Reads past `length` bytes: what a chunk libpng never sees costs.
void skip_bytes(png_structp png_ptr, FILE* file, png_uint_32 length) {
  png_byte scratch[4096];
  while (length > 0) {
    size_t step = length < sizeof scratch ? length : sizeof scratch;
    read_exactly(png_ptr, file, scratch, step);
    length -= static_cast<png_uint_32>(step);
  }
}

png_uint_32 keyword_length(const png_byte* bytes, size_t length) {
  for (size_t i = 0; i < length && i < 80; ++i)
    if (bytes[i] == 0) return static_cast<png_uint_32>(i);
  return 0;  // none, or too long: no keyword
}

// The profile libpng never looked at, because an sRGB chunk came first
// (libpng takes one of the two): inflated here, once, within libpng's
// limit, it must be whole and say it is an RGB profile.
bool unread_profile_is_rgb(const rwpng_colour* colour) {
  png_uint_32 name = keyword_length(colour->iccp, colour->iccp_length);
  if (name == 0 || colour->iccp_length < name + 2 || colour->iccp[name + 1] != 0) return false;
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = colour->iccp + name + 2;
  stream.avail_in = static_cast<uInt>(colour->iccp_length - name - 2);
  png_byte header[132];
  png_byte scratch[4096];
  size_t total = 0;
  int result = Z_OK;
  while (result == Z_OK && total <= kIccpMax) {
    bool in_header = total < sizeof header;
    stream.next_out = in_header ? header + total : scratch;
    stream.avail_out = in_header ? static_cast<uInt>(sizeof header - total) : sizeof scratch;
    uInt before = stream.avail_out;
    result = inflate(&stream, Z_NO_FLUSH);
    total += before - stream.avail_out;
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // truncated
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END && total >= sizeof header && total <= kIccpMax &&
         png_get_uint_32(header) == total && memcmp(header + 36, "acsp", 4) == 0 &&
         memcmp(header + 16, "RGB ", 4) == 0;
}

// The first iCCP is carried when libpng took its profile (so it is sound
// and fits the image) and the profile's colour space is RGB; or, when
// libpng did not look at it for an earlier sRGB, when it passes the check
// above.
void settle_profile(colour_watch* watch, png_structp png_ptr) {
  if (!watch->iccp_pending) return;
  watch->iccp_pending = 0;
  png_charp name = nullptr;
  int method = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  bool rgb = false;
  if (png_get_iCCP(png_ptr, watch->info_ptr, &name, &method, &profile, &profile_length) != 0)
    rgb = profile_length >= 20 && memcmp(profile + 16, "RGB ", 4) == 0;
  else if (watch->iccp_after_srgb)
    rgb = unread_profile_is_rgb(watch->colour);
  if (!rgb) {
    rwpng_allocator_of(png_ptr)->release(watch->colour->iccp);
    watch->colour->iccp = nullptr;
    watch->colour->iccp_length = 0;
  }
}

// Every iCCP after the first is skipped: libpng would inflate each one in
// turn (up to its chunk limit), and only the first can count. One whose
// length libpng refuses is left to libpng, to fail as it always has.
bool hide_chunk(const colour_watch* watch, int kind, png_uint_32 length) {
  return kind == kIccp && watch->iccp_seen && length <= PNG_UINT_31_MAX;
}

// Decides where the payload of the chunk just announced goes.
void start_capture(colour_watch* watch, int kind, png_uint_32 length) {
  watch->kind = -1;
  watch->capture = nullptr;
  if (kind == kIccp) watch->iccp_seen = 1;
  if (kind < 0 || !watch->before_plte_and_idat) return;
  rwpng_colour* colour = watch->colour;
  if (kind == kIccp) {
    if (length > kIccpMax) return;
    watch->iccp_after_srgb = png_get_valid(watch->png_ptr, watch->info_ptr, PNG_INFO_sRGB) != 0;
    colour->iccp = static_cast<png_bytep>(
        rwpng_allocator_of(watch->png_ptr)->allocate(length > 0 ? length : 1));
    if (colour->iccp == nullptr) {
      watch->out_of_memory = 1;
      return;
    }
    colour->iccp_length = length;
    watch->capture = colour->iccp;
  } else {
    // The first sound chunk of a type decides: a later one never stands in
    // for a first that is malformed or has values PNG does not allow.
    if (watch->decided[kind]) return;
    if (length != kKindInfo[kind].length) {
      watch->decided[kind] = 1;
      return;
    }
    watch->capture = small_chunk(colour, kind)->bytes;
  }
  watch->kind = kind;
}

// After the CRC: keeps the payload if the chunk is sound.
void finish_capture(colour_watch* watch) {
  if (watch->kind < 0) return;
  rwpng_colour* colour = watch->colour;
  bool sound = crc_matches(watch->header + 4, watch->capture, watch->length,
                           watch->crc);
  if (watch->kind == kIccp) {
    if (sound && watch->length >= 3) {
      watch->iccp_pending = 1;  // libpng's verdict comes with the next chunk
    } else {
      rwpng_allocator_of(watch->png_ptr)->release(colour->iccp);
      colour->iccp = nullptr;
      colour->iccp_length = 0;
    }
  } else if (sound) {
    watch->decided[watch->kind] = 1;
    small_chunk(colour, watch->kind)->present = values_valid(watch->kind, watch->capture);
  }
  watch->kind = -1;
  watch->capture = nullptr;
}

// At a chunk boundary: reads the next header that libpng is to see,
// skipping the chunks it is not to see, and prepares its capture.
void next_chunk(colour_watch* watch, png_structp png_ptr) {
  settle_profile(watch, png_ptr);  // libpng is done with the previous chunk
  for (;;) {
    read_exactly(png_ptr, watch->file, watch->header, 8);
    png_uint_32 length = png_get_uint_32(watch->header);
    int kind = kind_of(watch->header + 4);
    if (memcmp(watch->header + 4, "PLTE", 4) == 0 ||
        memcmp(watch->header + 4, "IDAT", 4) == 0)
      watch->before_plte_and_idat = 0;
    if (!hide_chunk(watch, kind, length)) {
      watch->length = length;
      start_capture(watch, kind, length);
      break;
    }
    skip_bytes(png_ptr, watch->file, length);
    skip_bytes(png_ptr, watch->file, 4);  // its CRC
  }
  watch->header_served = 0;
  watch->data_left = watch->length;
  watch->crc_left = 4;
  watch->phase = kHeader;
}

}  // namespace

void rwpng_colour_release(rwpng_colour* colour, tq::Allocator* alloc) {
  alloc->release(colour->iccp);
  memset(colour, 0, sizeof *colour);
}

void rwpng_colour_write(png_structp png_ptr, const rwpng_colour* colour) {
  // PNG allows an embedded profile or sRGB, not both.
  if (colour->iccp != nullptr) {
    write_chunk(png_ptr, kIccp, colour->iccp, colour->iccp_length);
  } else if (colour->srgb.present) {
    write_chunk(png_ptr, kSrgb, colour->srgb.bytes, kKindInfo[kSrgb].length);
  }
  for (int kind : {kChrm, kCicp, kMdcv, kClli}) {
    const rwpng_small_chunk* chunk = small_chunk(colour, kind);
    if (chunk->present)
      write_chunk(png_ptr, kind, chunk->bytes, kKindInfo[kind].length);
  }
}

void colour_watch_begin(colour_watch* watch, FILE* file, rwpng_colour* colour,
                        png_structp png_ptr, png_infop info_ptr) {
  rwpng_colour_release(colour, rwpng_allocator_of(png_ptr));
  memset(watch, 0, sizeof *watch);
  watch->file = file;
  watch->colour = colour;
  watch->png_ptr = png_ptr;
  watch->info_ptr = info_ptr;
  watch->kind = -1;
  watch->before_plte_and_idat = 1;
  watch->phase = kCrc;  // as if a chunk had just ended: the next is a header
  watch->crc_left = 0;
}

void colour_read_fn(png_structp png_ptr, png_bytep out, size_t length) {
  colour_read(static_cast<colour_watch*>(png_get_io_ptr(png_ptr)), png_ptr,
              out, length);
}

void colour_read(colour_watch* watch, png_structp png_ptr, png_bytep out,
                 size_t length) {
  while (length > 0) {
    if (watch->phase == kCrc && watch->crc_left == 0) next_chunk(watch, png_ptr);
    size_t step = 0;
    if (watch->phase == kHeader) {
      step = 8 - static_cast<size_t>(watch->header_served);
      if (step > length) step = length;
      memcpy(out, watch->header + watch->header_served, step);
      watch->header_served += static_cast<int>(step);
      if (watch->header_served == 8) watch->phase = watch->data_left > 0 ? kData : kCrc;
    } else if (watch->phase == kData) {
      step = watch->data_left < length ? watch->data_left : length;
      read_exactly(png_ptr, watch->file, out, step);
      if (watch->capture != nullptr)
        memcpy(watch->capture + (watch->length - watch->data_left), out, step);
      watch->data_left -= static_cast<png_uint_32>(step);
      if (watch->data_left == 0) watch->phase = kCrc;
    } else {
      step = static_cast<size_t>(watch->crc_left) < length
                 ? static_cast<size_t>(watch->crc_left) : length;
      read_exactly(png_ptr, watch->file, out, step);
      memcpy(watch->crc + (4 - watch->crc_left), out, step);
      watch->crc_left -= static_cast<int>(step);
      if (watch->crc_left == 0) finish_capture(watch);
    }
    out += step;
    length -= step;
  }
}

void colour_watch_end(colour_watch* watch, png_structp png_ptr) {
  settle_profile(watch, png_ptr);
  if (watch->colour->iccp != nullptr) watch->colour->srgb.present = 0;
}
