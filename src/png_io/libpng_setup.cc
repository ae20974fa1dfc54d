// SPDX-License-Identifier: MIT
#include "png_io/libpng_setup.h"

#include "common/alloc.h"
#include "png_io/guard.h"
#include "png_io/png_io.h"

namespace {

// libpng 1.6 prints warnings when no warning function is installed; none are
// shown to the user, and none interrupts an operation.
void ignore_warning(png_structp, png_const_charp) {}

// libpng's own allocations go through the record's allocator as well, which
// libpng hands back as its memory pointer: this is why the structures are
// created with the _2 variants and memory functions rather than with plain
// png_create_read_struct.
png_voidp allocate_for_libpng(png_structp png_ptr, png_alloc_size_t size) {
  return rwpng_allocator_of(png_ptr)->allocate(size);
}

void release_for_libpng(png_structp png_ptr, png_voidp p) {
  rwpng_allocator_of(png_ptr)->release(p);
}

// Ancillary chunks that cannot change the pixels or the gamma libpng
// reports. libpng skips these without storing or decompressing them, so
// text, Exif and the like cost only the time to read past them, however
// large they claim to be. PLTE, tRNS, gAMA, sRGB, iCCP, cHRM and sBIT stay
// with libpng, which needs them for the gamma it reports; the colour chunks
// libpng does not know (cICP, mDCV, cLLI) it skips unread, and the colour
// watch keeps them.
const png_byte kSkippedChunks[] =
    "tEXt\0zTXt\0iTXt\0eXIf\0sPLT\0pCAL\0sCAL\0tIME\0hIST\0pHYs\0oFFs\0bKGD";
constexpr png_uint_32 kChunkCacheMax = 1000;

void request_rgba8(png_structp png_ptr, png_infop info_ptr) {
  const int bit_depth = png_get_bit_depth(png_ptr, info_ptr);
  const int colour_type = png_get_color_type(png_ptr, info_ptr);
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

}  // namespace

png_structp rwpng_new_read_struct(rwpng_info* info) {
  return png_create_read_struct_2(
      PNG_LIBPNG_VER_STRING, info, rwpng_error_callback, ignore_warning,
      info->alloc, allocate_for_libpng, release_for_libpng);
}

png_structp rwpng_new_write_struct(rwpng_info* info) {
  return png_create_write_struct_2(
      PNG_LIBPNG_VER_STRING, info, rwpng_error_callback, ignore_warning,
      info->alloc, allocate_for_libpng, release_for_libpng);
}

tq::Allocator* rwpng_allocator_of(png_structp png_ptr) {
  return static_cast<tq::Allocator*>(png_get_mem_ptr(png_ptr));
}

void rwpng_set_read_limits(png_structp png_ptr) {
  png_set_keep_unknown_chunks(png_ptr, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                              static_cast<int>(sizeof kSkippedChunks / 5));
  png_set_chunk_malloc_max(png_ptr, kRwpngChunkMallocMax);
  png_set_chunk_cache_max(png_ptr, kChunkCacheMax);
}

void rwpng_read_rgba8_rows(png_structp png_ptr, png_infop info_ptr,
                           png_uint_32 width) {
  request_rgba8(png_ptr, info_ptr);
  png_read_update_info(png_ptr, info_ptr);
  if (png_get_channels(png_ptr, info_ptr) != 4 ||
      png_get_rowbytes(png_ptr, info_ptr) != 4 * size_t{width})
    png_error(png_ptr, "unexpected row layout after transformations");
}

void rwpng_set_compression(png_structp png_ptr) {
  png_set_compression_level(png_ptr, 9);
}
