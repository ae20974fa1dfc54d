// SPDX-License-Identifier: MIT
#include "png_io/apng_walker.h"

#include <zlib.h>

#include <cstring>

#include "common/alloc.h"
#include "common/status.h"
#include "png_io/chunk_bytes.h"
#include "png_io/libpng_setup.h"

// Plain C style: libpng's errors longjmp through these frames, so whatever
// must survive a jump lives in the walker or the animation.

namespace {

constexpr size_t kPiece = 65536;  // bytes read at a time from a long chunk

bool is_type(const png_byte* type, const char* name) {
  return memcmp(type, name, 4) == 0;
}

void read_exact(png_structp png_ptr, apng_walker* w, png_bytep out, size_t n) {
  if (n != 0) w->source(w->source_state, png_ptr, out, n);
}

// Reads and drops `n` bytes.
void skip_bytes(png_structp png_ptr, apng_walker* w, uint64_t n) {
  rwpng_skip_bytes(png_ptr, w->source, w->source_state, n);
}

// The chunk's CRC, after its data: a mismatch breaks the animation.
void check_crc(png_structp png_ptr, apng_walker* w, png_uint_32 crc,
               const char* name) {
  png_byte stored[4];
  read_exact(png_ptr, w, stored, 4);
  if (!rwpng_crc_matches(crc, stored))
    apng_fail(w->animation, "%s chunk has a bad CRC", name);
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
                     ? (width - kStartX[p] + kStepX[p] - 1) / kStepX[p]
                     : 0;
    uint64_t h = height > uint64_t(kStartY[p])
                     ? (height - kStartY[p] + kStepY[p] - 1) / kStepY[p]
                     : 0;
    total += rows(w, h);
  }
  return total;
}

uint64_t zlib_bound(uint64_t raw) {
  return raw + (raw >> 12) + (raw >> 14) + (raw >> 25) + 64;
}

// Makes room for `extra` more bytes in a growing buffer, doubling from the
// first need up (thousands of tiny frames cost their bytes, not a page
// each); png_error when memory runs out.
void reserve(png_structp png_ptr, png_bytep* data, size_t size,
             size_t* capacity, size_t extra) {
  if (extra > SIZE_MAX - size)
    png_error(png_ptr, "Out of memory for animation frames");
  if (size + extra <= *capacity) return;
  size_t want = *capacity == 0 ? extra : *capacity;
  while (want < size + extra)
    want = want > SIZE_MAX / 2 ? size + extra : 2 * want;
  void* grown = rwpng_allocator_of(png_ptr)->reallocate(*data, want);
  if (!grown) png_error(png_ptr, "Out of memory for animation frames");
  *data = static_cast<png_bytep>(grown);
  *capacity = want;
}

// Appends `n` bytes to the frame data.
void append(png_structp png_ptr, apng_frame_data* d, const void* bytes,
            size_t n) {
  reserve(png_ptr, &d->bytes, d->size, &d->capacity, n);
  memcpy(d->bytes + d->size, bytes, n);
  d->size += n;
}

// Adds `n` to the size of the last frame's data.
void grow_frame_size(apng_walker* w, uint64_t n) {
  uint64_t size;
  memcpy(&size, w->frame_data.bytes + w->size_at, sizeof size);
  size += n;
  memcpy(w->frame_data.bytes + w->size_at, &size, sizeof size);
}

// The sequence number every fcTL and fdAT carries first.
void check_sequence(apng_walker* w, png_uint_32 sequence) {
  if (sequence != w->next_sequence)
    apng_fail(w->animation, "sequence number %u where %u was due", sequence,
              w->next_sequence);
  w->next_sequence = sequence + 1;
}

void take_actl(png_structp png_ptr, apng_walker* w, png_uint_32 length) {
  rwpng_animation* a = w->animation;
  a->present = 1;
  if (length != 8) {
    apng_fail(a, "acTL chunk of %u bytes", length);
    skip_bytes(png_ptr, w, uint64_t{length} + 4);
    return;
  }
  png_byte data[8];
  read_exact(png_ptr, w, data, 8);
  check_crc(png_ptr, w, rwpng_chunk_crc("acTL", data, 8), "acTL");
  w->bits_per_pixel = png_get_bit_depth(png_ptr, w->info_ptr) *
                      png_get_channels(png_ptr, w->info_ptr);
  w->interlaced = png_get_interlace_type(png_ptr, w->info_ptr);
  a->num_frames = png_get_uint_32(data);
  a->num_plays = png_get_uint_32(data + 4);
  if (a->num_frames == 0) apng_fail(a, "acTL declares no frame");
}

// The checks a frame's control chunk alone allows, given the header.
void check_frame(png_structp png_ptr, apng_walker* w, const rwpng_frame* f,
                 size_t index) {
  rwpng_animation* a = w->animation;
  png_uint_32 width = png_get_image_width(png_ptr, w->info_ptr);
  png_uint_32 height = png_get_image_height(png_ptr, w->info_ptr);
  if (f->width == 0 || f->height == 0 ||
      uint64_t{f->x_offset} + f->width > width ||
      uint64_t{f->y_offset} + f->height > height)
    apng_fail(a, "frame %zu lies outside the canvas", index);
  if (f->is_default && (f->x_offset != 0 || f->y_offset != 0 ||
                        f->width != width || f->height != height))
    apng_fail(a, "frame 0 is the default image but not the whole canvas");
  if (f->dispose_op > 2)
    apng_fail(a, "frame %zu has dispose_op %u", index, f->dispose_op);
  if (f->blend_op > 1)
    apng_fail(a, "frame %zu has blend_op %u", index, f->blend_op);
}

// A frame before this one that got no data.
void check_previous_has_data(apng_walker* w) {
  const rwpng_animation* a = w->animation;
  if (a->frame_count == 0) return;
  if (!a->frames[a->frame_count - 1].is_default && w->zlib_bytes == 0)
    apng_fail(w->animation, "frame %zu has no data", a->frame_count - 1);
}

// One more record at the end of the animation's frames.
rwpng_frame* new_frame(png_structp png_ptr, rwpng_animation* a) {
  if (a->frame_count == a->frame_capacity) {
    size_t want = a->frame_capacity ? 2 * a->frame_capacity : 16;
    void* grown = want <= SIZE_MAX / sizeof(rwpng_frame)
                      ? rwpng_allocator_of(png_ptr)->reallocate(
                            a->frames, want * sizeof(rwpng_frame))
                      : nullptr;
    if (!grown) png_error(png_ptr, "Out of memory for animation frames");
    a->frames = static_cast<rwpng_frame*>(grown);
    a->frame_capacity = want;
  }
  rwpng_frame* f = &a->frames[a->frame_count];
  memset(f, 0, sizeof *f);
  return f;
}

// A frame from its fcTL payload, whose CRC was checked.
void add_frame(png_structp png_ptr, apng_walker* w, const png_byte* fctl) {
  rwpng_animation* a = w->animation;
  check_sequence(w, png_get_uint_32(fctl));
  if (!w->seen_idat && a->frame_count > 0)
    apng_fail(a, "two fcTL chunks before the image data");
  check_previous_has_data(w);
  rwpng_frame* f = new_frame(png_ptr, a);
  f->width = png_get_uint_32(fctl + 4);
  f->height = png_get_uint_32(fctl + 8);
  f->x_offset = png_get_uint_32(fctl + 12);
  f->y_offset = png_get_uint_32(fctl + 16);
  f->delay_num = png_get_uint_16(fctl + 20);
  f->delay_den = png_get_uint_16(fctl + 22);
  f->dispose_op = fctl[24];
  f->blend_op = fctl[25];
  f->is_default = !w->seen_idat;
  check_frame(png_ptr, w, f, a->frame_count);
  ++a->frame_count;
  w->zlib_bytes = 0;
  w->zlib_limit = zlib_bound(
      raw_bytes(f->width, f->height, w->bits_per_pixel, w->interlaced));
  if (!f->is_default) {
    // Its data's size, counted up as its chunks come.
    const uint64_t none = 0;
    w->size_at = w->frame_data.size;
    append(png_ptr, &w->frame_data, &none, sizeof none);
  }
}

void take_fctl(png_structp png_ptr, apng_walker* w, png_uint_32 length) {
  if (length != 26) {
    apng_fail(w->animation, "fcTL chunk of %u bytes", length);
    skip_bytes(png_ptr, w, uint64_t{length} + 4);
    return;
  }
  png_byte fctl[26];
  read_exact(png_ptr, w, fctl, 26);
  check_crc(png_ptr, w, rwpng_chunk_crc("fcTL", fctl, 26), "fcTL");
  add_frame(png_ptr, w, fctl);
}

// A frame chunk before acTL and the image data, while nothing says yet
// whether the file animates: the first fcTL is kept, the others noted.
void hold_early_chunk(png_structp png_ptr, apng_walker* w, png_uint_32 length,
                      bool fctl) {
  if (!fctl) {
    w->early_fdat = 1;
  } else if (++w->early_fctls == 1) {
    w->early_fctl_length = length;
    if (length == 26) {
      png_byte stored[4];
      read_exact(png_ptr, w, w->early_fctl, 26);
      read_exact(png_ptr, w, stored, 4);
      w->early_fctl_sound =
          rwpng_crc_matches(rwpng_chunk_crc("fcTL", w->early_fctl, 26), stored);
      return;
    }
  }
  skip_bytes(png_ptr, w, uint64_t{length} + 4);
}

// Once acTL has come: the frame chunks before it, taken as if they had
// followed it.
void take_early_chunks(png_structp png_ptr, apng_walker* w) {
  rwpng_animation* a = w->animation;
  if (w->early_fctls > 0) {
    if (w->early_fctl_length != 26)
      apng_fail(a, "fcTL chunk of %u bytes", w->early_fctl_length);
    else if (!w->early_fctl_sound)
      apng_fail(a, "fcTL chunk has a bad CRC");
    else
      add_frame(png_ptr, w, w->early_fctl);
  }
  if (w->early_fctls > 1) apng_fail(a, "two fcTL chunks before the image data");
  if (w->early_fdat) apng_fail(a, "fdAT chunk before the image data");
}

// Appends the fdAT payload to its frame as one IDAT chunk.
void take_fdat(png_structp png_ptr, apng_walker* w, png_uint_32 length) {
  rwpng_animation* a = w->animation;
  if (length < 4) {
    apng_fail(a, "fdAT chunk of %u bytes", length);
    skip_bytes(png_ptr, w, uint64_t{length} + 4);
    return;
  }
  png_byte sequence[4];
  read_exact(png_ptr, w, sequence, 4);
  const png_uint_32 fdat_start_crc = rwpng_chunk_crc("fdAT", sequence, 4);
  check_sequence(w, png_get_uint_32(sequence));
  png_uint_32 payload = length - 4;
  const rwpng_frame* f =
      a->frame_count ? &a->frames[a->frame_count - 1] : nullptr;
  if (!w->seen_idat)
    apng_fail(a, "fdAT chunk before the image data");
  else if (!f || f->is_default)
    apng_fail(a, "fdAT chunk before its frame's fcTL");
  else if (w->zlib_bytes + payload > w->zlib_limit)
    apng_fail(a, "frame %zu holds more data than its size needs",
              a->frame_count - 1);
  if (a->error[0] != '\0') {
    skip_bytes(png_ptr, w, uint64_t{payload} + 4);
    return;
  }

  apng_frame_data* d = &w->frame_data;
  png_byte header[8];
  rwpng_put_chunk_header(header, payload, "IDAT");
  append(png_ptr, d, header, 8);
  // The payload's CRC once; the file's fdAT CRC and the frame's IDAT CRC
  // each follow from it and their own prefix.
  uLong payload_crc = crc32(0, nullptr, 0);
  for (png_uint_32 left = payload; left > 0;) {
    // Grows as the bytes arrive, so a length the file does not hold costs
    // no memory.
    size_t k = left < kPiece ? left : kPiece;
    reserve(png_ptr, &d->bytes, d->size, &d->capacity, k);
    png_bytep piece = d->bytes + d->size;
    read_exact(png_ptr, w, piece, k);
    payload_crc = crc32(payload_crc, piece, static_cast<uInt>(k));
    d->size += k;
    left -= static_cast<png_uint_32>(k);
  }
  const z_off_t payload_length = static_cast<z_off_t>(payload);
  const uLong file_crc =
      crc32_combine(fdat_start_crc, payload_crc, payload_length);
  const uLong idat_crc = crc32_combine(rwpng_chunk_crc("IDAT", nullptr, 0),
                                       payload_crc, payload_length);
  png_byte crc[4];
  png_save_uint_32(crc, static_cast<png_uint_32>(idat_crc));
  append(png_ptr, d, crc, 4);
  grow_frame_size(w, 12 + uint64_t{payload});
  w->zlib_bytes += payload;
  check_crc(png_ptr, w, static_cast<png_uint_32>(file_crc), "fdAT");
}

// One chunk of the animation, its header read: taken, or read past once the
// animation is known to be broken.
void take_chunk(png_structp png_ptr, apng_walker* w, png_uint_32 length,
                const png_byte* type) {
  rwpng_animation* a = w->animation;
  bool actl = is_type(type, "acTL");
  bool animates = a->present && a->error[0] == '\0';
  if (actl && a->present) apng_fail(a, "second acTL chunk");
  if (actl && !a->present) {
    take_actl(png_ptr, w, length);
    if (a->error[0] == '\0') take_early_chunks(png_ptr, w);
  } else if (!actl && !a->present) {
    hold_early_chunk(png_ptr, w, length, is_type(type, "fcTL"));
  } else if (!actl && animates) {
    if (w->seen_idat) w->after_idat = 1;
    if (is_type(type, "fcTL"))
      take_fctl(png_ptr, w, length);
    else
      take_fdat(png_ptr, w, length);
  } else {
    skip_bytes(png_ptr, w, uint64_t{length} + 4);
  }
}

void add_prefix_chunk(apng_frame_data* d, const char* type,
                      const png_byte* data, png_uint_32 length) {
  png_byte* p = d->prefix + d->prefix_size;
  rwpng_put_chunk_header(p, length, type);
  if (length) memcpy(p + 8, data, length);
  rwpng_put_chunk_crc(p, length);
  d->prefix_size += 12 + length;
}

// At the first IDAT header, when libpng holds every chunk before it.
void build_prefix(apng_frame_data* d, png_structp png_ptr, png_infop info_ptr) {
  memcpy(d->prefix, kRwpngSignature, 8);
  d->prefix_size = 8;
  png_byte ihdr[13];
  png_save_uint_32(ihdr, 1);
  png_save_uint_32(ihdr + 4, 1);
  ihdr[8] = png_get_bit_depth(png_ptr, info_ptr);
  ihdr[9] = png_get_color_type(png_ptr, info_ptr);
  ihdr[10] = png_get_compression_type(png_ptr, info_ptr);
  ihdr[11] = png_get_filter_type(png_ptr, info_ptr);
  ihdr[12] = png_get_interlace_type(png_ptr, info_ptr);
  add_prefix_chunk(d, "IHDR", ihdr, 13);

  png_colorp palette = nullptr;
  int num_palette = 0;
  if (png_get_PLTE(png_ptr, info_ptr, &palette, &num_palette) &&
      num_palette > 0) {
    png_byte plte[768];
    for (int i = 0; i < num_palette && i < 256; ++i) {
      plte[3 * i] = palette[i].red;
      plte[3 * i + 1] = palette[i].green;
      plte[3 * i + 2] = palette[i].blue;
    }
    add_prefix_chunk(d, "PLTE", plte,
                     3 * static_cast<png_uint_32>(num_palette));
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
    if (length > 0) add_prefix_chunk(d, "tRNS", trns, length);
  }
}

// Reads chunk headers until one that goes to libpng, taking the animation
// chunks on the way.
void next_chunk(png_structp png_ptr, apng_walker* w) {
  const rwpng_animation* a = w->animation;
  for (;;) {
    read_exact(png_ptr, w, w->header, 8);
    png_uint_32 length = png_get_uint_32(w->header);
    const png_byte* type = w->header + 4;
    // Only an acTL after IHDR and before the image data starts an animation,
    // and only an animation's frame chunks are taken, with those before
    // acTL and the image data (held until acTL comes); libpng sees every
    // other chunk, and refuses an oversized length itself, as it always did.
    bool frame_chunk = is_type(type, "fcTL") || is_type(type, "fdAT");
    bool take =
        length <= PNG_UINT_31_MAX && w->seen_ihdr &&
        (is_type(type, "acTL") ? !w->seen_idat || a->present
                               : frame_chunk && (a->present || !w->seen_idat));
    if (!take) {
      if (is_type(type, "IHDR")) w->seen_ihdr = 1;
      if (is_type(type, "IDAT")) {
        if (a->present && w->after_idat)
          apng_fail(w->animation, "image data after the frames began");
        if (a->present && !w->seen_idat)
          build_prefix(&w->frame_data, png_ptr, w->info_ptr);
        w->seen_idat = 1;
      }
      w->header_pos = 0;
      w->pass_left = 8 + uint64_t{length} + 4;
      return;
    }
    take_chunk(png_ptr, w, length, type);
  }
}

// libpng's read function: the file's bytes without the animation chunks.
void read_data(png_structp png_ptr, png_bytep out, size_t n) {
  apng_walker* w = static_cast<apng_walker*>(png_get_io_ptr(png_ptr));
  while (n > 0) {
    if (w->pass_left == 0) next_chunk(png_ptr, w);
    size_t k;
    if (w->header_pos < 8) {
      k = 8 - w->header_pos < n ? 8 - w->header_pos : n;
      memcpy(out, w->header + w->header_pos, k);
      w->header_pos += static_cast<unsigned>(k);
    } else {
      k = w->pass_left < n ? static_cast<size_t>(w->pass_left) : n;
      read_exact(png_ptr, w, out, k);
    }
    w->pass_left -= k;
    out += k;
    n -= k;
  }
}

}  // namespace

void apng_walker_begin(apng_walker* walker, rwpng_animation* animation,
                       apng_source_fn source, void* source_state,
                       png_structp png_ptr, png_infop info_ptr) {
  memset(walker, 0, sizeof *walker);
  walker->animation = animation;
  walker->source = source;
  walker->source_state = source_state;
  walker->info_ptr = info_ptr;
  png_set_read_fn(png_ptr, walker, read_data);
}

int apng_walker_finish(apng_walker* walker) {
  rwpng_animation* a = walker->animation;
  if (!a->present) return RWPNG_OK;
  check_previous_has_data(walker);
  if (a->num_frames != a->frame_count)
    apng_fail(a, "acTL declares %u frame%s, the file holds %zu", a->num_frames,
              a->num_frames == 1 ? "" : "s", a->frame_count);
  return a->error[0] == '\0' ? RWPNG_OK : RWPNG_READ_ERROR;
}

void apng_walker_release(apng_walker* walker, tq::Allocator* alloc) {
  alloc->release(walker->frame_data.bytes);
  walker->frame_data.bytes = nullptr;
  walker->frame_data.size = walker->frame_data.capacity = 0;
}
