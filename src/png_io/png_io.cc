// SPDX-License-Identifier: MIT
#include "png_io/png_io.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/alloc.h"
#include "common/message_stream.h"

// Everything here is plain C style on purpose: libpng reports errors with a
// longjmp back into these functions, which skips destructors, so no object
// with a destructor lives in any of these frames, and whatever must survive
// the jump (structure handles, buffers) is kept in the record.

void rwpng_error_callback(png_structp png_ptr, png_const_charp message) {
  // The stream's reason for a failed write, before printing can change it.
  int error = errno;
  rwpng_info* info = static_cast<rwpng_info*>(png_get_error_ptr(png_ptr));
  if (info != nullptr) info->error_errno = error;

  fprintf(tq::message_stream(), "rwpng libpng error: %s\n",
          message ? message : "");
  fflush(tq::message_stream());

  if (info == nullptr || !info->jmpbuf_armed) {
    // Returning would hand control back to libpng, which cannot go on, and
    // a jump to a point no running operation armed would land in a dead
    // frame: stop instead.
    fprintf(tq::message_stream(),
            "rwpng severe error:  jmpbuf not recoverable; terminating.\n");
    fflush(tq::message_stream());
    exit(99);
  }
  longjmp(info->jmpbuf, 1);
}

// libpng 1.6 prints warnings when no warning function is installed; none are
// shown to the user, and none interrupts an operation.
static void ignore_warning(png_structp, png_const_charp) {}

// libpng's own allocations go through the program's allocator as well, so the
// allocation-failure tests reach libpng's out-of-memory paths too. This is
// why the structures are created with the _2 variants and memory functions
// rather than with plain png_create_read_struct / png_create_write_struct.
static png_voidp tq_png_malloc(png_structp, png_alloc_size_t size) {
  return tq_malloc(size);
}

static void tq_png_free(png_structp, png_voidp p) { tq_free(p); }

// ---------------------------------------------------------------------------
// Reading

// Ends a read that created both structures: no structure or buffer of this
// call survives it.
static int read_failed(rwpng_info* info, int status) {
  info->jmpbuf_armed = 0;
  png_structp png_ptr = static_cast<png_structp>(info->png_ptr);
  png_infop info_ptr = static_cast<png_infop>(info->info_ptr);
  png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  tq_free(info->rgba_data);
  info->rgba_data = nullptr;
  tq_free(info->row_pointers);
  info->row_pointers = nullptr;
  apng_release(&info->animation);
  rwpng_colour_release(&info->colour);
  return info->retval = status;
}

// Ancillary chunks that cannot change the pixels or the gamma libpng reports.
// libpng skips these without storing or decompressing them, so text, Exif and
// the like cost only the time to read past them, however large they claim to
// be. PLTE, tRNS, gAMA, sRGB, iCCP, cHRM and sBIT stay with libpng, which
// needs them for the gamma it reports; the colour chunks libpng does not
// know (cICP, mDCV, cLLI) it skips unread, and colour_read_fn keeps them.
static const png_byte kSkippedChunks[] =
    "tEXt\0zTXt\0iTXt\0eXIf\0sPLT\0pCAL\0sCAL\0tIME\0hIST\0pHYs\0oFFs\0bKGD";
// libpng's upstream limits, whatever its build's defaults: no chunk libpng
// keeps (an iCCP profile, say) may take more than this, and no more than
// this many chunks are kept in memory.
constexpr png_alloc_size_t kChunkMallocMax = 8000000;
constexpr png_uint_32 kChunkCacheMax = 1000;

static void limit_ancillary_chunks(png_structp png_ptr) {
  png_set_keep_unknown_chunks(png_ptr, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                              static_cast<int>(sizeof kSkippedChunks / 5));  // 4 + NUL
  png_set_chunk_malloc_max(png_ptr, kChunkMallocMax);
  png_set_chunk_cache_max(png_ptr, kChunkCacheMax);
}

static bool product_overflows(size_t a, size_t b) {
  return b != 0 && a > SIZE_MAX / b;
}

bool exceeds_pixel_limit(const rwpng_info* info, uint64_t pixels) {
  return info->max_pixels != 0 && pixels > info->max_pixels;
}

// Asks libpng for 8-bit RGBA whatever the input is.
static void request_rgba8(png_structp png_ptr, png_infop info_ptr,
                          int bit_depth, int colour_type) {
  if ((colour_type & PNG_COLOR_MASK_ALPHA) == 0) {
    if (colour_type == PNG_COLOR_TYPE_PALETTE)
      png_set_expand(png_ptr);  // indices to RGB, tRNS to alpha
    else if (png_get_valid(png_ptr, info_ptr, PNG_INFO_tRNS))
      // Pixels equal to the colour key become transparent, compared at the
      // file's depth before any depth change. A key sample wider than the
      // depth counts by its low bits, as in every viewer built on libpng:
      // a 1-bit image keyed 255 has transparent white.
      png_set_tRNS_to_alpha(png_ptr);
    // Only takes effect where no alpha channel came from tRNS.
    png_set_filler(png_ptr, 0xffff, PNG_FILLER_AFTER);
  }
  if (bit_depth == 16) png_set_strip_16(png_ptr);
  if ((colour_type & PNG_COLOR_MASK_COLOR) == 0) {
    if (bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png_ptr);
    png_set_gray_to_rgb(png_ptr);
  }
  // libpng 1.6 wants this before png_read_update_info; png_read_image would
  // otherwise patch it in with a warning.
  png_set_interlace_handling(png_ptr);
}

// The animation walker reads the file through the colour watch.
static void read_through_colour_watch(void* watch, png_structp png_ptr,
                                      png_bytep out, size_t n) {
  colour_read(static_cast<colour_watch*>(watch), png_ptr, out, n);
}

int rwpng_read_image(FILE* infile, rwpng_info* info) {
  // Nothing from a previous file is ours to release; this call's buffers
  // are tracked through these two fields.
  info->rgba_data = nullptr;
  info->row_pointers = nullptr;
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  info->animation.present = 0;
  info->animation.error[0] = '\0';
  rwpng_colour_release(&info->colour);

  png_byte signature[8];
  if (fread(signature, 1, sizeof signature, infile) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0)
    return info->retval = RWPNG_BAD_SIGNATURE;

  png_structp png_ptr = rwpng_new_read_struct(info);
  if (png_ptr == nullptr) return info->retval = RWPNG_READ_NO_MEMORY;
  png_infop info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == nullptr) {
    png_destroy_read_struct(&png_ptr, nullptr, nullptr);
    return info->retval = RWPNG_READ_NO_MEMORY;
  }
  info->png_ptr = png_ptr;
  info->info_ptr = info_ptr;
  // Watches the chunks go by on their way to libpng; plain data, so the
  // error longjmp may leave it behind.
  colour_watch watch;
  colour_watch_begin(&watch, infile, &info->colour, png_ptr, info_ptr);

  if (setjmp(info->jmpbuf)) return read_failed(info, RWPNG_READ_ERROR);
  info->jmpbuf_armed = 1;

  // The colour watch reads the file; the animation chunks are then taken
  // out of the stream before libpng sees it.
  apng_begin_read(&info->animation, read_through_colour_watch, &watch,
                  png_ptr, info_ptr);
  png_set_sig_bytes(png_ptr, sizeof signature);
  limit_ancillary_chunks(png_ptr);
  png_read_info(png_ptr, info_ptr);
  colour_watch_end(&watch, png_ptr);
  if (watch.out_of_memory) return read_failed(info, RWPNG_READ_NO_MEMORY);

  int bit_depth = 0;
  int colour_type = 0;
  png_get_IHDR(png_ptr, info_ptr, &info->width, &info->height, &bit_depth,
               &colour_type, &info->interlaced, nullptr, nullptr);
  request_rgba8(png_ptr, info_ptr, bit_depth, colour_type);

  info->gamma = 0;
  png_get_gAMA(png_ptr, info_ptr, &info->gamma);

  png_read_update_info(png_ptr, info_ptr);
  info->rowbytes = png_get_rowbytes(png_ptr, info_ptr);
  info->channels = png_get_channels(png_ptr, info_ptr);
  if (info->channels != 4 || info->rowbytes != 4 * size_t{info->width})
    png_error(png_ptr, "unexpected row layout after transformations");

  if (product_overflows(info->rowbytes, info->height) ||
      exceeds_pixel_limit(info, uint64_t{info->width} * info->height) ||
      (info->rgba_data = static_cast<png_bytep>(
           tq_malloc(info->rowbytes * info->height))) == nullptr) {
    fprintf(tq::message_stream(),
            "palmill readpng:  unable to allocate image data\n");
    return read_failed(info, RWPNG_READ_NO_MEMORY);
  }
  if (product_overflows(info->height, sizeof(png_bytep)) ||
      (info->row_pointers = static_cast<png_bytepp>(
           tq_malloc(info->height * sizeof(png_bytep)))) == nullptr) {
    fprintf(tq::message_stream(),
            "palmill readpng:  unable to allocate row pointers\n");
    return read_failed(info, RWPNG_READ_NO_MEMORY);
  }
  for (png_uint_32 y = 0; y < info->height; ++y)
    info->row_pointers[y] = info->rgba_data + y * info->rowbytes;

  png_read_image(png_ptr, info->row_pointers);
  png_read_end(png_ptr, nullptr);
  int frames = apng_decode_frames(info);
  if (frames != RWPNG_OK) return read_failed(info, frames);

  info->jmpbuf_armed = 0;
  png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  return info->retval = RWPNG_OK;
}

// ---------------------------------------------------------------------------
// Writing

// Ends the writer, whatever the outcome of its last operation.
static int writer_done(rwpng_info* info, int status) {
  info->jmpbuf_armed = 0;
  png_structp png_ptr = static_cast<png_structp>(info->png_ptr);
  png_infop info_ptr = static_cast<png_infop>(info->info_ptr);
  png_destroy_write_struct(&png_ptr, &info_ptr);
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  return info->retval = status;
}

int rwpng_write_image_init(FILE* outfile, rwpng_info* info) {
  info->png_ptr = nullptr;
  info->info_ptr = nullptr;
  info->error_errno = 0;

  png_structp png_ptr = rwpng_new_write_struct(info);
  if (png_ptr == nullptr) return info->retval = RWPNG_WRITE_NO_MEMORY;
  png_infop info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == nullptr) {
    png_destroy_write_struct(&png_ptr, nullptr);
    return info->retval = RWPNG_WRITE_NO_MEMORY;
  }
  info->png_ptr = png_ptr;
  info->info_ptr = info_ptr;

  if (setjmp(info->jmpbuf)) return writer_done(info, RWPNG_WRITE_INIT_ERROR);
  info->jmpbuf_armed = 1;

  png_init_io(png_ptr, outfile);
  rwpng_set_compression(png_ptr);
  png_set_IHDR(png_ptr, info_ptr, info->width, info->height, info->sample_depth,
               PNG_COLOR_TYPE_PALETTE, info->interlaced,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png_ptr, info_ptr, info->palette, info->num_palette);
  if (info->num_trans > 0)
    png_set_tRNS(png_ptr, info_ptr, info->trans, info->num_trans, nullptr);
  if (info->gamma > 0) png_set_gAMA(png_ptr, info_ptr, info->gamma);
  // IHDR and gAMA, then the input's own colour chunks, then PLTE onwards.
  png_write_info_before_PLTE(png_ptr, info_ptr);
  rwpng_colour_write(png_ptr, &info->colour);
  if (info->animation.present) apng_write_actl(png_ptr, &info->animation);
  png_write_info(png_ptr, info_ptr);
  if (info->animation.present)
    apng_write_default_fctl(png_ptr, &info->animation);
  // Rows come one index per byte; libpng packs them for depths below 8.
  png_set_packing(png_ptr);

  info->jmpbuf_armed = 0;
  return info->retval = RWPNG_OK;
}

int rwpng_write_one_row(rwpng_info* info) {
  if (info->png_ptr == nullptr) return info->retval = RWPNG_OK;
  if (setjmp(info->jmpbuf)) return writer_done(info, RWPNG_WRITE_ROW_ERROR);
  info->jmpbuf_armed = 1;

  png_write_row(static_cast<png_structp>(info->png_ptr), info->indexed_data);

  info->jmpbuf_armed = 0;
  return info->retval = RWPNG_OK;
}

int rwpng_write_all_rows(rwpng_info* info) {
  if (info->png_ptr == nullptr) return info->retval = RWPNG_OK;
  if (setjmp(info->jmpbuf)) return writer_done(info, RWPNG_WRITE_ALL_ERROR);
  info->jmpbuf_armed = 1;

  png_structp png_ptr = static_cast<png_structp>(info->png_ptr);
  png_write_image(png_ptr, info->row_pointers);
  png_write_end(png_ptr, nullptr);

  return writer_done(info, RWPNG_OK);
}

int rwpng_write_rows(rwpng_info* info) {
  if (info->png_ptr == nullptr) return info->retval = RWPNG_OK;
  if (setjmp(info->jmpbuf)) return writer_done(info, RWPNG_WRITE_ALL_ERROR);
  info->jmpbuf_armed = 1;

  png_write_image(static_cast<png_structp>(info->png_ptr), info->row_pointers);

  info->jmpbuf_armed = 0;
  return info->retval = RWPNG_OK;
}

int rwpng_write_close(rwpng_info* info) {
  if (info->png_ptr == nullptr) return info->retval = RWPNG_OK;
  if (setjmp(info->jmpbuf)) return writer_done(info, RWPNG_WRITE_ROW_ERROR);
  info->jmpbuf_armed = 1;

  png_write_end(static_cast<png_structp>(info->png_ptr), nullptr);

  return writer_done(info, RWPNG_OK);
}

// ---------------------------------------------------------------------------
// For the animation layer

png_structp rwpng_new_read_struct(rwpng_info* info) {
  return png_create_read_struct_2(PNG_LIBPNG_VER_STRING, info,
                                  rwpng_error_callback, ignore_warning, nullptr,
                                  tq_png_malloc, tq_png_free);
}

png_structp rwpng_new_write_struct(rwpng_info* info) {
  return png_create_write_struct_2(PNG_LIBPNG_VER_STRING, info,
                                   rwpng_error_callback, ignore_warning,
                                   nullptr, tq_png_malloc, tq_png_free);
}

void rwpng_request_rgba8(png_structp png_ptr, png_infop info_ptr) {
  request_rgba8(png_ptr, info_ptr, png_get_bit_depth(png_ptr, info_ptr),
                png_get_color_type(png_ptr, info_ptr));
}

void rwpng_set_compression(png_structp png_ptr) {
  png_set_compression_level(png_ptr, 9);
}
