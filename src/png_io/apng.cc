// SPDX-License-Identifier: MIT
#include "png_io/apng.h"

#include <zlib.h>

#include <cstdarg>
#include <cstring>

#include "common/alloc.h"
#include "common/message_stream.h"
#include "png_io/png_io.h"

// Plain C style, as in png_io.cc: libpng's errors longjmp through these
// frames, so whatever must survive a jump lives in the animation record.

namespace {

constexpr size_t kPiece = 65536;  // bytes read at a time from a long chunk

bool is_type(const png_byte* type, const char* name) {
  return memcmp(type, name, 4) == 0;
}

// Keeps the first broken rule only: later ones often follow from it.
void fail(rwpng_animation* a, const char* format, ...) {
  if (a->error[0] != '\0') return;
  va_list args;
  va_start(args, format);
  vsnprintf(a->error, sizeof a->error, format, args);
  va_end(args);
}

void read_exact(png_structp png_ptr, rwpng_animation* a, png_bytep out,
                size_t n) {
  if (n != 0) a->source(a->source_state, png_ptr, out, n);
}

// Reads and drops `n` bytes, returning their CRC continued from `crc`.
uLong skip_bytes(png_structp png_ptr, rwpng_animation* a, uint64_t n,
                 uLong crc) {
  png_byte piece[4096];
  while (n > 0) {
    size_t k = n < sizeof piece ? static_cast<size_t>(n) : sizeof piece;
    read_exact(png_ptr, a, piece, k);
    crc = crc32(crc, piece, static_cast<uInt>(k));
    n -= k;
  }
  return crc;
}

// The chunk's CRC, after its data: a mismatch breaks the animation.
void check_crc(png_structp png_ptr, rwpng_animation* a, uLong crc,
               const char* name) {
  png_byte stored[4];
  read_exact(png_ptr, a, stored, 4);
  if (png_get_uint_32(stored) != static_cast<png_uint_32>(crc))
    fail(a, "%s chunk has a bad CRC", name);
}

// Bytes of a frame's raw (filtered) rows, which no valid zlib stream of it
// needs to exceed by more than deflate's stored-block overhead.
uint64_t raw_bytes(uint64_t width, uint64_t height, int bits_per_pixel,
                   int interlaced) {
  auto rows = [bits_per_pixel](uint64_t w, uint64_t h) -> uint64_t {
    if (w == 0 || h == 0) return 0;
    return h * (1 + (w * bits_per_pixel + 7) / 8);
  };
  if (!interlaced) return rows(width, height);
  static const int kStartX[7] = {0, 4, 0, 2, 0, 1, 0};
  static const int kStartY[7] = {0, 0, 4, 0, 2, 0, 1};
  static const int kStepX[7] = {8, 8, 4, 4, 2, 2, 1};
  static const int kStepY[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    uint64_t w = width > uint64_t(kStartX[p])
                     ? (width - kStartX[p] + kStepX[p] - 1) / kStepX[p] : 0;
    uint64_t h = height > uint64_t(kStartY[p])
                     ? (height - kStartY[p] + kStepY[p] - 1) / kStepY[p] : 0;
    total += rows(w, h);
  }
  return total;
}

uint64_t zlib_bound(uint64_t raw) {
  return raw + (raw >> 12) + (raw >> 14) + (raw >> 25) + 64;
}

// Makes room for `extra` more bytes in a growing buffer; false when memory
// runs out.
bool reserve(png_bytep* data, size_t size, size_t* capacity, size_t extra) {
  if (extra > SIZE_MAX - size) return false;
  if (size + extra <= *capacity) return true;
  // From the first need up, doubling: thousands of tiny frames cost their
  // bytes, not a page each.
  size_t want = *capacity == 0 ? extra : *capacity;
  while (want < size + extra) want = want > SIZE_MAX / 2 ? size + extra : 2 * want;
  void* grown = tq_realloc(*data, want);
  if (!grown) return false;
  *data = static_cast<png_bytep>(grown);
  *capacity = want;
  return true;
}

// The sequence number every fcTL and fdAT carries first.
void check_sequence(rwpng_animation* a, png_uint_32 sequence) {
  if (sequence != a->next_sequence)
    fail(a, "sequence number %u where %u was due", sequence, a->next_sequence);
  a->next_sequence = sequence + 1;
}

void take_actl(png_structp png_ptr, rwpng_animation* a, png_uint_32 length) {
  if (length != 8) {
    fail(a, "acTL chunk of %u bytes", length);
    skip_bytes(png_ptr, a, uint64_t{length} + 4, 0);
    a->present = 1;
    return;
  }
  png_byte data[8];
  read_exact(png_ptr, a, data, 8);
  check_crc(png_ptr, a, crc32(crc32(0, (const Bytef*)"acTL", 4), data, 8),
            "acTL");
  a->present = 1;
  a->bits_per_pixel = png_get_bit_depth(png_ptr, a->info_ptr) *
                      png_get_channels(png_ptr, a->info_ptr);
  a->interlaced = png_get_interlace_type(png_ptr, a->info_ptr);
  a->num_frames = png_get_uint_32(data);
  a->num_plays = png_get_uint_32(data + 4);
  if (a->num_frames == 0) fail(a, "acTL declares no frame");
}

// The checks a frame's control chunk alone allows, given the header.
void check_frame(png_structp png_ptr, rwpng_animation* a,
                 const rwpng_frame* f, size_t index) {
  png_uint_32 width = png_get_image_width(png_ptr, a->info_ptr);
  png_uint_32 height = png_get_image_height(png_ptr, a->info_ptr);
  if (f->width == 0 || f->height == 0 ||
      uint64_t{f->x_offset} + f->width > width ||
      uint64_t{f->y_offset} + f->height > height)
    fail(a, "frame %zu lies outside the canvas", index);
  if (f->is_default && (f->x_offset != 0 || f->y_offset != 0 ||
                        f->width != width || f->height != height))
    fail(a, "frame 0 is the default image but not the whole canvas");
  if (f->fctl[24] > 2) fail(a, "frame %zu has dispose_op %u", index, f->fctl[24]);
  if (f->fctl[25] > 1) fail(a, "frame %zu has blend_op %u", index, f->fctl[25]);
}

// A frame before this one that got no data.
void check_previous_has_data(rwpng_animation* a) {
  if (a->frame_count == 0) return;
  const rwpng_frame* last = &a->frames[a->frame_count - 1];
  if (!last->is_default && last->zlib_bytes == 0)
    fail(a, "frame %zu has no data", a->frame_count - 1);
}

void take_fctl(png_structp png_ptr, rwpng_animation* a, png_uint_32 length) {
  if (length != 26) {
    fail(a, "fcTL chunk of %u bytes", length);
    skip_bytes(png_ptr, a, uint64_t{length} + 4, 0);
    return;
  }
  if (a->frame_count == a->frame_capacity) {
    size_t want = a->frame_capacity ? 2 * a->frame_capacity : 16;
    void* grown = want <= SIZE_MAX / sizeof(rwpng_frame)
                      ? tq_realloc(a->frames, want * sizeof(rwpng_frame))
                      : nullptr;
    if (!grown) png_error(png_ptr, "Out of memory for animation frames");
    a->frames = static_cast<rwpng_frame*>(grown);
    a->frame_capacity = want;
  }
  rwpng_frame* f = &a->frames[a->frame_count];
  memset(f, 0, sizeof *f);
  read_exact(png_ptr, a, f->fctl, 26);
  check_crc(png_ptr, a, crc32(crc32(0, (const Bytef*)"fcTL", 4), f->fctl, 26),
            "fcTL");
  check_sequence(a, png_get_uint_32(f->fctl));
  if (!a->seen_idat && a->frame_count > 0)
    fail(a, "two fcTL chunks before the image data");
  check_previous_has_data(a);
  f->width = png_get_uint_32(f->fctl + 4);
  f->height = png_get_uint_32(f->fctl + 8);
  f->x_offset = png_get_uint_32(f->fctl + 12);
  f->y_offset = png_get_uint_32(f->fctl + 16);
  f->is_default = !a->seen_idat;
  check_frame(png_ptr, a, f, a->frame_count);
  f->zlib_limit = zlib_bound(
      raw_bytes(f->width, f->height, a->bits_per_pixel, a->interlaced));
  ++a->frame_count;
}

// Appends the fdAT payload to its frame as one IDAT chunk.
void take_fdat(png_structp png_ptr, rwpng_animation* a, png_uint_32 length) {
  if (length < 4) {
    fail(a, "fdAT chunk of %u bytes", length);
    skip_bytes(png_ptr, a, uint64_t{length} + 4, 0);
    return;
  }
  png_byte sequence[4];
  read_exact(png_ptr, a, sequence, 4);
  uLong file_crc = crc32(crc32(0, (const Bytef*)"fdAT", 4), sequence, 4);
  check_sequence(a, png_get_uint_32(sequence));
  png_uint_32 payload = length - 4;
  rwpng_frame* f = a->frame_count ? &a->frames[a->frame_count - 1] : nullptr;
  if (!a->seen_idat) fail(a, "fdAT chunk before the image data");
  else if (!f || f->is_default) fail(a, "fdAT chunk before its frame's fcTL");
  else if (f->zlib_bytes + payload > f->zlib_limit)
    fail(a, "frame %zu holds more data than its size needs", a->frame_count - 1);
  if (a->error[0] != '\0') {
    skip_bytes(png_ptr, a, uint64_t{payload} + 4, 0);
    return;
  }

  png_byte header[8];
  png_save_uint_32(header, payload);
  memcpy(header + 4, "IDAT", 4);
  if (!reserve(&f->data, f->data_size, &f->data_capacity, 8))
    png_error(png_ptr, "Out of memory for animation frames");
  memcpy(f->data + f->data_size, header, 8);
  f->data_size += 8;
  uLong idat_crc = crc32(0, header + 4, 4);
  for (png_uint_32 left = payload; left > 0;) {
    // Grows as the bytes arrive, so a length the file does not hold costs
    // no memory.
    size_t k = left < kPiece ? left : kPiece;
    if (!reserve(&f->data, f->data_size, &f->data_capacity, k))
      png_error(png_ptr, "Out of memory for animation frames");
    png_bytep piece = f->data + f->data_size;
    read_exact(png_ptr, a, piece, k);
    file_crc = crc32(file_crc, piece, static_cast<uInt>(k));
    idat_crc = crc32(idat_crc, piece, static_cast<uInt>(k));
    f->data_size += k;
    left -= static_cast<png_uint_32>(k);
  }
  if (!reserve(&f->data, f->data_size, &f->data_capacity, 4))
    png_error(png_ptr, "Out of memory for animation frames");
  png_save_uint_32(f->data + f->data_size, static_cast<png_uint_32>(idat_crc));
  f->data_size += 4;
  f->zlib_bytes += payload;
  check_crc(png_ptr, a, file_crc, "fdAT");
}

// One chunk of the animation, its header read: taken, or read past once the
// animation is known to be broken.
void take_chunk(png_structp png_ptr, rwpng_animation* a, png_uint_32 length,
                const png_byte* type) {
  bool actl = is_type(type, "acTL");
  bool animates = a->present && a->error[0] == '\0';
  if (actl && a->present) fail(a, "second acTL chunk");
  if (actl && !a->present) {
    take_actl(png_ptr, a, length);
  } else if (!actl && animates) {
    if (a->seen_idat) a->after_idat = 1;
    if (is_type(type, "fcTL")) take_fctl(png_ptr, a, length);
    else take_fdat(png_ptr, a, length);
  } else {
    skip_bytes(png_ptr, a, uint64_t{length} + 4, 0);
  }
}

void add_chunk(rwpng_animation* s, const char* type, const png_byte* data,
               png_uint_32 length) {
  png_byte* p = s->frame_prefix + s->frame_prefix_size;
  png_save_uint_32(p, length);
  memcpy(p + 4, type, 4);
  if (length) memcpy(p + 8, data, length);
  png_save_uint_32(p + 8 + length,
           static_cast<png_uint_32>(crc32(0, p + 4, length + 4)));
  s->frame_prefix_size += 12 + length;
}

// At the first IDAT header, when libpng holds every chunk before it.
void build_prefix(rwpng_animation* s, png_structp png_ptr, png_infop info_ptr) {
  static const png_byte kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  memcpy(s->frame_prefix, kSignature, 8);
  s->frame_prefix_size = 8;
  png_byte ihdr[13];
  png_save_uint_32(ihdr, 1);
  png_save_uint_32(ihdr + 4, 1);
  ihdr[8] = png_get_bit_depth(png_ptr, info_ptr);
  ihdr[9] = png_get_color_type(png_ptr, info_ptr);
  ihdr[10] = png_get_compression_type(png_ptr, info_ptr);
  ihdr[11] = png_get_filter_type(png_ptr, info_ptr);
  ihdr[12] = png_get_interlace_type(png_ptr, info_ptr);
  add_chunk(s, "IHDR", ihdr, 13);

  png_colorp palette = nullptr;
  int num_palette = 0;
  if (png_get_PLTE(png_ptr, info_ptr, &palette, &num_palette) && num_palette > 0) {
    png_byte plte[768];
    for (int i = 0; i < num_palette && i < 256; ++i) {
      plte[3 * i] = palette[i].red;
      plte[3 * i + 1] = palette[i].green;
      plte[3 * i + 2] = palette[i].blue;
    }
    add_chunk(s, "PLTE", plte, 3 * static_cast<png_uint_32>(num_palette));
  }
  png_bytep trans_alpha = nullptr;
  int num_trans = 0;
  png_color_16p key = nullptr;
  if (png_get_tRNS(png_ptr, info_ptr, &trans_alpha, &num_trans, &key)) {
    png_byte trns[256];
    png_uint_32 length = 0;
    int colour_type = ihdr[9];
    if (colour_type == PNG_COLOR_TYPE_PALETTE && trans_alpha) {
      length = static_cast<png_uint_32>(num_trans > 256 ? 256 : num_trans);
      memcpy(trns, trans_alpha, length);
    } else if (colour_type == PNG_COLOR_TYPE_GRAY && key) {
      trns[0] = key->gray >> 8, trns[1] = key->gray & 0xff;
      length = 2;
    } else if (colour_type == PNG_COLOR_TYPE_RGB && key) {
      const png_uint_16 v[3] = {key->red, key->green, key->blue};
      for (int i = 0; i < 3; ++i)
        trns[2 * i] = v[i] >> 8, trns[2 * i + 1] = v[i] & 0xff;
      length = 6;
    }
    if (length > 0) add_chunk(s, "tRNS", trns, length);
  }
}

// Reads chunk headers until one that goes to libpng, taking the animation
// chunks on the way.
void next_chunk(png_structp png_ptr, rwpng_animation* a) {
  for (;;) {
    read_exact(png_ptr, a, a->header, 8);
    png_uint_32 length = png_get_uint_32(a->header);
    const png_byte* type = a->header + 4;
    // Only an acTL after IHDR and before the image data starts an animation,
    // and only an animation's frame chunks are taken; libpng sees every
    // other chunk, and refuses an oversized length itself, as it always did.
    bool take = length <= PNG_UINT_31_MAX && a->seen_ihdr &&
                (is_type(type, "acTL")
                     ? !a->seen_idat || a->present
                     : a->present && (is_type(type, "fcTL") || is_type(type, "fdAT")));
    if (!take) {
      if (is_type(type, "IHDR")) a->seen_ihdr = 1;
      if (is_type(type, "IDAT")) {
        if (a->present && a->after_idat)
          fail(a, "image data after the frames began");
        if (a->present && !a->seen_idat) build_prefix(a, png_ptr, a->info_ptr);
        a->seen_idat = 1;
      }
      a->header_pos = 0;
      a->pass_left = 8 + uint64_t{length} + 4;
      return;
    }
    take_chunk(png_ptr, a, length, type);
  }
}

// libpng's read function: the file's bytes without the animation chunks.
void apng_read_data(png_structp png_ptr, png_bytep out, size_t n) {
  rwpng_animation* a = static_cast<rwpng_animation*>(png_get_io_ptr(png_ptr));
  while (n > 0) {
    if (a->pass_left == 0) next_chunk(png_ptr, a);
    size_t k;
    if (a->header_pos < 8) {
      k = 8 - a->header_pos < n ? 8 - a->header_pos : n;
      memcpy(out, a->header + a->header_pos, k);
      a->header_pos += static_cast<unsigned>(k);
    } else {
      k = a->pass_left < n ? static_cast<size_t>(a->pass_left) : n;
      read_exact(png_ptr, a, out, k);
    }
    a->pass_left -= k;
    out += k;
    n -= k;
  }
}

}  // namespace

void apng_begin_read(rwpng_animation* a, apng_source_fn source,
                     void* source_state, png_structp png_ptr,
                     png_infop info_ptr) {
  memset(a, 0, sizeof *a);
  a->source = source;
  a->source_state = source_state;
  a->info_ptr = info_ptr;
  png_set_read_fn(png_ptr, a, apng_read_data);
}

// ---------------------------------------------------------------------------
// Frames through libpng

namespace {

// A frame as a PNG of its own: the file's header chunks with the frame's
// size, then the frame's IDAT chunks and IEND, read from memory.
struct frame_source {
  png_byte prefix[sizeof(rwpng_animation::frame_prefix)];
  size_t prefix_size;
  const png_byte* data;
  size_t data_size;
  size_t pos;  // over prefix, data and IEND
};

const png_byte kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D',
                            0xae, 0x42, 0x60, 0x82};

void read_frame_bytes(png_structp png_ptr, png_bytep out, size_t n) {
  frame_source* s = static_cast<frame_source*>(png_get_io_ptr(png_ptr));
  while (n > 0) {
    const png_byte* from;
    size_t left;
    size_t pos = s->pos;
    if (pos < s->prefix_size) {
      from = s->prefix + pos, left = s->prefix_size - pos;
    } else if (pos - s->prefix_size < s->data_size) {
      pos -= s->prefix_size;
      from = s->data + pos, left = s->data_size - pos;
    } else if (pos - s->prefix_size - s->data_size < sizeof kIend) {
      pos -= s->prefix_size + s->data_size;
      from = kIend + pos, left = sizeof kIend - pos;
    } else {
      png_error(png_ptr, "Read Error");
    }
    size_t k = left < n ? left : n;
    memcpy(out, from, k);
    s->pos += k;
    out += k;
    n -= k;
  }
}

void end_frame_reader(rwpng_animation* a) {
  if (a->frame_png) png_destroy_read_struct(&a->frame_png, &a->frame_info, nullptr);
  a->frame_png = nullptr;
  a->frame_info = nullptr;
  tq_free(a->frame_rows);
  a->frame_rows = nullptr;
}

// Decodes frame `index` into its place in rgba_data. 0 or 25.
int decode_frame(rwpng_info* info, size_t index) {
  rwpng_animation* a = &info->animation;
  const rwpng_frame* f = &a->frames[index];
  static frame_source source;
  memcpy(source.prefix, a->frame_prefix, a->frame_prefix_size);
  source.prefix_size = a->frame_prefix_size;
  png_byte* ihdr = source.prefix + 8;  // length, type, 13 bytes, CRC
  png_save_uint_32(ihdr + 8, f->width);
  png_save_uint_32(ihdr + 12, f->height);
  png_save_uint_32(ihdr + 21, static_cast<png_uint_32>(crc32(0, ihdr + 4, 17)));
  source.data = f->data;
  source.data_size = f->data_size;
  source.pos = 0;

  if (setjmp(info->jmpbuf)) {
    end_frame_reader(a);
    fail(a, "frame %zu cannot be decoded", index);
    return RWPNG_READ_ERROR;
  }
  a->frame_png = rwpng_new_read_struct(info);
  if (!a->frame_png) return RWPNG_READ_NO_MEMORY;
  a->frame_info = png_create_info_struct(a->frame_png);
  if (!a->frame_info) {
    end_frame_reader(a);
    return RWPNG_READ_NO_MEMORY;
  }
  png_set_read_fn(a->frame_png, &source, read_frame_bytes);
  png_read_info(a->frame_png, a->frame_info);
  rwpng_request_rgba8(a->frame_png, a->frame_info);
  png_read_update_info(a->frame_png, a->frame_info);
  if (png_get_channels(a->frame_png, a->frame_info) != 4 ||
      png_get_rowbytes(a->frame_png, a->frame_info) != 4 * size_t{f->width})
    png_error(a->frame_png, "unexpected row layout after transformations");
  a->frame_rows = static_cast<png_bytepp>(
      tq_malloc(size_t{f->height} * sizeof(png_bytep)));
  if (!a->frame_rows) png_error(a->frame_png, "Out of memory for frame rows");
  png_bytep first = info->rgba_data + 4 * f->pixel_offset;
  for (png_uint_32 y = 0; y < f->height; ++y)
    a->frame_rows[y] = first + 4 * (uint64_t{y} * f->width);
  png_read_image(a->frame_png, a->frame_rows);
  png_read_end(a->frame_png, nullptr);
  end_frame_reader(a);
  return RWPNG_OK;
}

// The checks only the whole file allows, and the place of every frame in
// the run of pixels. 0, 24 or 25.
int lay_out_frames(rwpng_info* info) {
  rwpng_animation* a = &info->animation;
  check_previous_has_data(a);
  if (a->error[0] == '\0' && a->num_frames != a->frame_count)
    fail(a, "acTL declares %u frame%s, the file holds %zu", a->num_frames,
         a->num_frames == 1 ? "" : "s", a->frame_count);
  if (a->error[0] != '\0') return RWPNG_READ_ERROR;
  uint64_t run = uint64_t{info->width} * info->height;
  for (size_t k = 0; k < a->frame_count; ++k) {
    rwpng_frame* f = &a->frames[k];
    if (f->is_default) continue;
    uint64_t pixels = uint64_t{f->width} * f->height;
    f->pixel_offset = run;
    if (pixels > UINT64_MAX / 4 - run) return RWPNG_READ_NO_MEMORY;
    run += pixels;
  }
  a->run_pixels = run;
  return RWPNG_OK;
}

}  // namespace

int apng_decode_frames(rwpng_info* info) {
  rwpng_animation* a = &info->animation;
  if (!a->present) return RWPNG_OK;
  int status = lay_out_frames(info);
  if (status == RWPNG_OK && (a->run_pixels > SIZE_MAX / 4 ||
                             exceeds_pixel_limit(info, a->run_pixels)))
    status = RWPNG_READ_NO_MEMORY;
  if (status == RWPNG_OK) {
    void* grown = tq_realloc(info->rgba_data, 4 * a->run_pixels);
    if (!grown) {
      status = RWPNG_READ_NO_MEMORY;
    } else {
      info->rgba_data = static_cast<png_bytep>(grown);
      for (png_uint_32 y = 0; y < info->height; ++y)
        info->row_pointers[y] = info->rgba_data + y * info->rowbytes;
    }
  }
  if (status == RWPNG_READ_NO_MEMORY) {
    fprintf(tq::message_stream(),
            "palmill readpng:  unable to allocate image data\n");
    return status;
  }
  for (size_t k = 0; k < a->frame_count && status == RWPNG_OK; ++k) {
    rwpng_frame* f = &a->frames[k];
    if (f->is_default) continue;
    status = decode_frame(info, k);
    // Its compressed data is done with.
    tq_free(f->data);
    f->data = nullptr;
    f->data_size = f->data_capacity = 0;
  }
  return status;
}

// ---------------------------------------------------------------------------
// Writing

void apng_write_actl(png_structp png_ptr, const rwpng_animation* a) {
  png_byte data[8];
  png_save_uint_32(data, a->num_frames);
  png_save_uint_32(data + 4, a->num_plays);
  png_write_chunk(png_ptr, reinterpret_cast<png_const_bytep>("acTL"), data, 8);
}

namespace {

void write_fctl(png_structp png_ptr, rwpng_animation* a, const rwpng_frame* f) {
  png_byte data[26];
  memcpy(data, f->fctl, 26);
  png_save_uint_32(data, a->next_sequence++);
  png_write_chunk(png_ptr, reinterpret_cast<png_const_bytep>("fcTL"), data, 26);
}

void write_encoded(png_structp png_ptr, png_bytep data, size_t n) {
  rwpng_animation* a = static_cast<rwpng_animation*>(png_get_io_ptr(png_ptr));
  if (!reserve(&a->encoded, a->encoded_size, &a->encoded_capacity, n))
    png_error(png_ptr, "Out of memory for a frame");
  memcpy(a->encoded + a->encoded_size, data, n);
  a->encoded_size += n;
}

void flush_encoded(png_structp) {}

void end_frame_writer(rwpng_animation* a) {
  if (a->frame_png) png_destroy_write_struct(&a->frame_png, &a->frame_info);
  a->frame_png = nullptr;
  a->frame_info = nullptr;
}

// The frame as a palette PNG in `encoded`, written exactly as the default
// image is.
void encode_frame(rwpng_info* info, const rwpng_frame* f, png_bytepp rows) {
  rwpng_animation* a = &info->animation;
  a->encoded_size = 0;
  a->frame_png = rwpng_new_write_struct(info);
  if (!a->frame_png) png_error(static_cast<png_structp>(info->png_ptr),
                               "Out of memory for a frame");
  a->frame_info = png_create_info_struct(a->frame_png);
  if (!a->frame_info) png_error(a->frame_png, "Out of memory for a frame");
  png_set_write_fn(a->frame_png, a, write_encoded, flush_encoded);
  rwpng_set_compression(a->frame_png);
  png_set_IHDR(a->frame_png, a->frame_info, f->width, f->height,
               info->sample_depth, PNG_COLOR_TYPE_PALETTE, info->interlaced,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(a->frame_png, a->frame_info, info->palette, info->num_palette);
  if (info->num_trans > 0)
    png_set_tRNS(a->frame_png, a->frame_info, info->trans, info->num_trans,
                 nullptr);
  png_write_info(a->frame_png, a->frame_info);
  png_set_packing(a->frame_png);
  png_write_image(a->frame_png, rows);
  png_write_end(a->frame_png, nullptr);
  end_frame_writer(a);
}

}  // namespace

void apng_write_default_fctl(png_structp png_ptr, rwpng_animation* a) {
  a->next_sequence = 0;
  if (a->frame_count > 0 && a->frames[0].is_default)
    write_fctl(png_ptr, a, &a->frames[0]);
}

int apng_write_frame(rwpng_info* info, const rwpng_frame* frame,
                     png_bytepp index_rows) {
  rwpng_animation* a = &info->animation;
  png_structp png_ptr = static_cast<png_structp>(info->png_ptr);
  if (png_ptr == nullptr) return info->retval = RWPNG_OK;
  if (setjmp(info->jmpbuf)) {
    end_frame_writer(a);
    info->jmpbuf_armed = 0;
    png_infop info_ptr = static_cast<png_infop>(info->info_ptr);
    png_destroy_write_struct(&png_ptr, &info_ptr);
    info->png_ptr = nullptr;
    info->info_ptr = nullptr;
    return info->retval = RWPNG_WRITE_ROW_ERROR;
  }
  info->jmpbuf_armed = 1;

  encode_frame(info, frame, index_rows);
  write_fctl(png_ptr, a, frame);
  // Every IDAT chunk of the frame becomes one fdAT chunk.
  png_byte sequence[4];
  for (size_t pos = 8; pos + 12 <= a->encoded_size;) {
    png_uint_32 length = png_get_uint_32(a->encoded + pos);
    const png_byte* type = a->encoded + pos + 4;
    if (is_type(type, "IDAT")) {
      png_save_uint_32(sequence, a->next_sequence++);
      png_write_chunk_start(png_ptr, reinterpret_cast<png_const_bytep>("fdAT"),
                            length + 4);
      png_write_chunk_data(png_ptr, sequence, 4);
      png_write_chunk_data(png_ptr, a->encoded + pos + 8, length);
      png_write_chunk_end(png_ptr);
    }
    pos += 12 + size_t{length};
  }

  info->jmpbuf_armed = 0;
  return info->retval = RWPNG_OK;
}

void apng_release(rwpng_animation* a) {
  for (size_t k = 0; k < a->frame_count; ++k) tq_free(a->frames[k].data);
  tq_free(a->frames);
  a->frames = nullptr;
  a->frame_count = a->frame_capacity = 0;
  tq_free(a->frame_rows);
  a->frame_rows = nullptr;
  tq_free(a->encoded);
  a->encoded = nullptr;
  a->encoded_size = a->encoded_capacity = 0;
  a->present = 0;
}
