// SPDX-License-Identifier: MIT
#include "bench_png.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "common/alloc.h"
#include "png_io/png_io.h"

namespace {

// Plain C state only in the frames that libpng's longjmp may abandon. The
// state of a read or write lives in its caller's frame: a local that the
// function with the setjmp changes afterwards is indeterminate once libpng
// jumps back.
struct Reader {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_bytepp rows = nullptr;
};

// Copes with a Reader that was only partly set up: a null png or file is skipped, a null info is
// passed on as no info struct, and free() ignores null. The image's pixels are left alone, since
// on success they go to the caller.
void release(Reader* r) {
  if (r->png) png_destroy_read_struct(&r->png, r->info ? &r->info : nullptr, nullptr);
  if (r->file) fclose(r->file);
  free(r->rows);
}

// Decodes r.file's palette indices into `image`; false after a libpng
// error. The caller releases `r` either way.
bool decode_indices(Reader& r, BenchImage* image) {
  // Errors raised by libpng, including the png_error calls below, come back here with a nonzero
  // value. This has to precede the first libpng call that can fail, because the default error
  // handler jumps to this buffer.
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_init_io(r.png, r.file);
  png_read_info(r.png, r.info);
  int depth, colour, interlace;
  png_get_IHDR(r.png, r.info, &image->width, &image->height, &depth, &colour,
               &interlace, nullptr, nullptr);
  image->interlaced = interlace != PNG_INTERLACE_NONE;
  // Without a gAMA chunk the gamma becomes 0, which encode() takes as a sign to write none.
  if (!png_get_gAMA(r.png, r.info, &image->gamma)) image->gamma = 0;
  if (colour != PNG_COLOR_TYPE_PALETTE) png_error(r.png, "not a palette image");
  // Spreads 1, 2 and 4 bit indices to one byte per pixel, as row_bytes below assumes: a row of 10
  // pixels at 1 bit takes 10 bytes instead of 2.
  if (depth < 8) png_set_packing(r.png);
  png_colorp plte;
  png_get_PLTE(r.png, r.info, &plte, &image->num_palette);
  // The entries are copied because plte points into the info struct, which release() destroys.
  for (int i = 0; i < image->num_palette; ++i) image->palette[i] = plte[i];
  png_bytep trns = nullptr;
  // png_get_tRNS leaves the count alone when the chunk is absent, so it must start at 0.
  image->num_trans = 0;
  png_get_tRNS(r.png, r.info, &trns, &image->num_trans, nullptr);
  for (int i = 0; i < image->num_trans; ++i) image->trans[i] = trns[i];
  // Must come before png_read_update_info, which settles the transformations; png_read_image then
  // runs the Adam7 passes itself.
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  image->channels = 1;
  size_t row_bytes = image->width;
  // Stored in the image at once, so that read_indices() can still free it if libpng jumps out
  // during the decoding.
  image->pixels = static_cast<unsigned char*>(malloc(row_bytes * image->height));
  r.rows = static_cast<png_bytepp>(malloc(sizeof(png_bytep) * image->height));
  if (!image->pixels || !r.rows) png_error(r.png, "out of memory");
  for (uint32_t y = 0; y < image->height; ++y) r.rows[y] = image->pixels + row_bytes * y;
  png_read_image(r.png, r.rows);
  png_read_end(r.png, nullptr);
  return true;
}

bool read_indices(const char* path, BenchImage* image) {
  Reader r;
  image->pixels = nullptr;
  r.file = fopen(path, "rb");
  if (!r.file) {
    fprintf(stderr, "cannot open %s\n", path);
    return false;
  }
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  r.info = r.png ? png_create_info_struct(r.png) : nullptr;
  // A null info means that one of the two structs could not be created; decode_indices() needs
  // both, so it is skipped.
  bool decoded = r.info && decode_indices(r, image);
  if (!decoded) {
    fprintf(stderr, "cannot decode %s\n", path);
    free(image->pixels);
    image->pixels = nullptr;
  }
  release(&r);
  return decoded;
}

// The program's own reader, so that the measures see the pixels tonaq
// quantizes, transparency and all.
bool read_rgba(const char* path, BenchImage* image) {
  image->pixels = nullptr;
  FILE* file = fopen(path, "rb");
  if (!file) {
    fprintf(stderr, "cannot open %s\n", path);
    return false;
  }
  // The tools read one image at a time.
  static tq::Allocator allocator;
  static tq::MessageSink messages;
  static rwpng_info record;
  record.alloc = &allocator;
  record.messages = &messages;
  int status = rwpng_read_image(file, &record);
  fclose(file);
  if (status != RWPNG_OK) {
    fprintf(stderr, "cannot decode %s\n", path);
    return false;
  }
  // The allocator takes its blocks from malloc, so bench_free's free()
  // releases the pixels.
  allocator.release(record.row_pointers);
  record.row_pointers = nullptr;
  image->width = record.width;
  image->height = record.height;
  image->interlaced = record.interlaced;
  image->gamma = record.gamma;
  image->channels = 4;
  image->pixels = record.rgba_data;
  record.rgba_data = nullptr;
  return true;
}

struct Writer {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_bytepp rows = nullptr;
};

// What a file written from a BenchImage holds.
enum class Written {
  kIndices,  // the palette PNG tonaq writes, at level 9
  kRgba,     // RGBA at level 1, quickly
  kRgb,      // RGB (the alpha dropped) at libpng's default level, as a
             // photograph is usually stored
};

// Encodes `image` to w->file; false after a libpng error. The caller
// releases `w` either way.
bool encode(Writer* w, const BenchImage& image, Written written) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  png_structp png = w->png;
  png_infop info = w->info;
  const bool rgba = written != Written::kIndices;
  png_init_io(png, w->file);
  if (written != Written::kRgb)
    png_set_compression_level(png, rgba ? 1 : 9);
  const int colour_type = written == Written::kIndices ? PNG_COLOR_TYPE_PALETTE
                          : written == Written::kRgba  ? PNG_COLOR_TYPE_RGB_ALPHA
                                                       : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, image.width, image.height, 8, colour_type,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!rgba) {
    png_set_PLTE(png, info, const_cast<png_colorp>(image.palette), image.num_palette);
    if (image.num_trans > 0)
      png_set_tRNS(png, info, const_cast<png_bytep>(image.trans), image.num_trans, nullptr);
  }
  if (image.gamma > 0) png_set_gAMA(png, info, image.gamma);
  png_write_info(png, info);
  // The rows stay RGBA in memory; libpng drops the fourth byte (told so
  // after the header is written, when it knows the colour type).
  if (written == Written::kRgb) png_set_filler(png, 0, PNG_FILLER_AFTER);
  size_t row_bytes = size_t{image.width} * (rgba ? 4 : 1);
  w->rows = static_cast<png_bytepp>(malloc(sizeof(png_bytep) * image.height));
  if (!w->rows) png_error(png, "out of memory");
  for (uint32_t y = 0; y < image.height; ++y) w->rows[y] = image.pixels + row_bytes * y;
  png_write_image(png, w->rows);
  png_write_end(png, nullptr);
  return true;
}

bool write_png(const char* path, const BenchImage& image, Written written) {
  Writer w;
  w.file = fopen(path, "wb");
  if (!w.file) {
    fprintf(stderr, "cannot create %s\n", path);
    return false;
  }
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  w.info = w.png ? png_create_info_struct(w.png) : nullptr;
  bool encoded = w.info && encode(&w, image, written);
  if (w.png) png_destroy_write_struct(&w.png, w.info ? &w.info : nullptr);
  free(w.rows);
  bool closed = fclose(w.file) == 0;
  if (!encoded) fprintf(stderr, "cannot write %s\n", path);
  return encoded && closed;
}

}  // namespace

bool bench_read_rgba(const char* path, BenchImage* image) { return read_rgba(path, image); }
bool bench_read_indices(const char* path, BenchImage* image) { return read_indices(path, image); }
bool bench_write_indices(const char* path, const BenchImage& image) {
  return write_png(path, image, Written::kIndices);
}
bool bench_write_rgba(const char* path, const BenchImage& image) {
  return write_png(path, image, Written::kRgba);
}
bool bench_write_rgb(const char* path, const BenchImage& image) {
  return write_png(path, image, Written::kRgb);
}
void bench_free(BenchImage* image) {
  free(image->pixels);
  image->pixels = nullptr;
}
