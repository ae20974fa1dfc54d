// SPDX-License-Identifier: MIT
#include "libtonaq/png_round_trip.h"

#include <png.h>

#include <cstdlib>
#include <cstring>

// libpng reports errors by longjmp: no object with a destructor lives in a
// frame below a setjmp here, and what must survive the jump is kept in
// plain structures.

namespace tq {

namespace {

// Errors end the operation silently (the caller says what it means);
// warnings are not shown.
void quiet_error(png_structp png_ptr, png_const_charp) {
  // Jumps back to the setjmp of the function that made png_ptr, with 1 so that setjmp's result is
  // non-zero there. An error handler must not return to libpng, so nothing may follow the jump.
  png_longjmp(png_ptr, 1);
}
// Given to libpng instead of a null handler, for which it would print warnings on stderr.
void quiet_warning(png_structp, png_const_charp) {}

// The output buffer of encode_rgba_png. size never exceeds capacity, and data stays null until the
// first write.
struct Growing {
  unsigned char* data;
  size_t size;
  size_t capacity;
};

// libpng's write callback. It doubles the capacity until n more bytes fit: 70000 bytes into an
// empty buffer take it from 0 to 65536 to 131072.
void append(png_structp png_ptr, png_bytep bytes, size_t n) {
  Growing* g = static_cast<Growing*>(png_get_io_ptr(png_ptr));
  if (n > g->capacity - g->size) {
    size_t capacity = g->capacity;
    while (n > capacity - g->size) {
      // Tested before doubling, which could otherwise wrap round to a small capacity.
      if (capacity > SIZE_MAX / 2) png_error(png_ptr, "too large");
      capacity = capacity ? 2 * capacity : 1 << 16;
    }
    // The result is held apart because a failed realloc leaves the old block allocated; g->data
    // must still point to it for the caller's cleanup to free it.
    void* grown = realloc(g->data, capacity);
    if (!grown) png_error(png_ptr, "out of memory");
    g->data = static_cast<unsigned char*>(grown);
    g->capacity = capacity;
  }
  memcpy(g->data + g->size, bytes, n);
  g->size += n;
}

// The bytes are already in memory. With a null callback libpng would use its default flush, which
// takes the io pointer for a FILE.
void no_flush(png_structp) {}

struct Source {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

void take(png_structp png_ptr, png_bytep out, size_t n) {
  Source* s = static_cast<Source*>(png_get_io_ptr(png_ptr));
  // pos never passes size, so the subtraction cannot wrap, as pos + n could.
  if (n > s->size - s->pos) png_error(png_ptr, "cut short");
  memcpy(out, s->data + s->pos, n);
  s->pos += n;
}

}  // namespace

bool encode_rgba_png(const uint8_t* rgba, uint32_t width, uint32_t height,
                     size_t stride, unsigned char** png, size_t* png_len) {
  *png = nullptr;
  *png_len = 0;
  Growing out{nullptr, 0, 0};
  png_structp png_ptr = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png_ptr) return false;
  png_infop info_ptr = png_create_info_struct(png_ptr);
  // Both a failed info struct and every later libpng error end in this one cleanup.
  if (!info_ptr || setjmp(png_jmpbuf(png_ptr))) {
    png_destroy_write_struct(&png_ptr, &info_ptr);
    free(out.data);
    return false;
  }
  png_set_write_fn(png_ptr, &out, append, no_flush);
  // Must come before png_set_IHDR, which checks the size against these limits.
  png_set_user_limits(png_ptr, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_compression_level(png_ptr, 0);
  png_set_filter(png_ptr, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png_ptr, info_ptr, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png_ptr, info_ptr);
  for (uint32_t y = 0; y < height; ++y)
    png_write_row(png_ptr, rgba + y * stride);
  png_write_end(png_ptr, nullptr);
  // The buffer passes to the caller only after the last call that can jump, so a false return
  // leaves *png null.
  png_destroy_write_struct(&png_ptr, &info_ptr);
  *png = out.data;
  *png_len = out.size;
  return true;
}

bool decode_palette_png(const unsigned char* png, size_t png_len,
                        uint32_t width, uint32_t height, uint8_t palette[1024],
                        int* count, uint8_t* indices) {
  Source source{png, png_len, 0};
  png_structp png_ptr = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png_ptr) return false;
  png_infop info_ptr = png_create_info_struct(png_ptr);
  if (!info_ptr || setjmp(png_jmpbuf(png_ptr))) {
    png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
    return false;
  }
  png_set_read_fn(png_ptr, &source, take);
  png_set_user_limits(png_ptr, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png_ptr, info_ptr);
  png_colorp colours = nullptr;
  int colour_count = 0;
  // The caller's buffers rely on these checks: 8-bit indices without interlacing fill exactly
  // width bytes a row, and a PLTE of at most 256 entries fits the 1024 bytes of palette.
  if (png_get_image_width(png_ptr, info_ptr) != width ||
      png_get_image_height(png_ptr, info_ptr) != height ||
      png_get_bit_depth(png_ptr, info_ptr) != 8 ||
      png_get_color_type(png_ptr, info_ptr) != PNG_COLOR_TYPE_PALETTE ||
      png_get_interlace_type(png_ptr, info_ptr) != PNG_INTERLACE_NONE ||
      !png_get_PLTE(png_ptr, info_ptr, &colours, &colour_count))
    png_error(png_ptr, "not the program's output");
  png_bytep alphas = nullptr;
  int alpha_count = 0;
  png_get_tRNS(png_ptr, info_ptr, &alphas, &alpha_count, nullptr);
  // tRNS may be shorter than PLTE or absent: with two alphas, entry 2 goes to palette[8..11] with
  // alpha 255.
  for (int k = 0; k < colour_count; ++k) {
    palette[4 * k] = colours[k].red;
    palette[4 * k + 1] = colours[k].green;
    palette[4 * k + 2] = colours[k].blue;
    palette[4 * k + 3] = k < alpha_count ? alphas[k] : 255;
  }
  *count = colour_count;
  for (uint32_t y = 0; y < height; ++y)
    png_read_row(png_ptr, indices + size_t{y} * width, nullptr);
  // Reads on to the end of the file's chunks, so a PNG cut off after its last row still fails. By
  // then palette, count and indices are filled, so they mean nothing after a false return.
  png_read_end(png_ptr, nullptr);
  png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
  return true;
}

}  // namespace tq
