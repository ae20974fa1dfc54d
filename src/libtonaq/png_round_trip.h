// SPDX-License-Identifier: MIT
// RGBA pixels through the PNG path: the pixels as an 8-bit RGBA PNG in
// memory, and a palette PNG of the program's back to its palette and
// indices. So tq_quantize_rgba gives the command line's result for that PNG
// by construction, while the program's run reads only files.
//
// The PNG holds the pixels as they are (no gamma, no other chunk), its
// rows stored uncompressed, so that writing and reading it cost little.
// libpng's own limits on the width and height are lifted for the writing,
// so that the reader alone decides, as it would for such a file.
#ifndef TONAQ_LIBTONAQ_PNG_ROUND_TRIP_H_
#define TONAQ_LIBTONAQ_PNG_ROUND_TRIP_H_

#include <cstddef>
#include <cstdint>

namespace tq {

// `height` rows of `width` RGBA pixels, row y at rgba + y * stride, as a
// PNG in *png (malloc'ed, *png_len bytes). False when memory runs out.
bool encode_rgba_png(const uint8_t* rgba, uint32_t width, uint32_t height,
                     size_t stride, unsigned char** png, size_t* png_len);

// The palette (RGBA, tRNS alphas, 255 beyond them) and the indices of a
// non-interlaced 8-bit palette PNG of width x height pixels, rows of width
// bytes. False when memory runs out or the PNG is not such a file.
bool decode_palette_png(const unsigned char* png, size_t png_len,
                        uint32_t width, uint32_t height, uint8_t palette[1024],
                        int* count, uint8_t* indices);

}  // namespace tq

#endif  // TONAQ_LIBTONAQ_PNG_ROUND_TRIP_H_
