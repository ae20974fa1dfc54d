// An independent PNG encoder and decoder for the tests, written on zlib alone
// so that what the program does through libpng is checked by another route.
#ifndef TONAQ_TEST_PNG_FIXTURE_H_
#define TONAQ_TEST_PNG_FIXTURE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

// A PNG's content as stored: samples at the file's own depth.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 8;    // 1, 2, 4, 8, 16
  int colour_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  bool interlaced = false;
  // Samples row by row, one value per sample (up to 65535), channels per
  // colour type (1, 3, 1 index, 2, 4), unpacked: width * channels per row.
  std::vector<uint16_t> samples;
  std::vector<uint8_t> plte;          // RGB triples (colour type 3)
  std::vector<uint8_t> trns;          // raw tRNS chunk payload, if any
  bool has_trns = false;
  std::optional<uint32_t> gama;       // gAMA value (gamma * 100000)
  std::vector<std::string> chunk_order;  // chunk types as read, in order
  std::vector<uint8_t> idat;          // concatenated IDAT payload (decoded)
};

// Encodes `image` (its samples, plte, trns, gama) as a PNG; filter type 0
// on every row, Adam7 when `image.interlaced`.
std::vector<uint8_t> encode(const Image& image);

// Decodes a PNG; returns nullopt (with a reason in `error`) on anything
// malformed: signature, CRC, chunk order, zlib stream, sizes.
std::optional<Image> decode(const std::vector<uint8_t>& bytes,
                            std::string* error = nullptr);

// 8-bit RGBA as the program's reader should deliver it: 16-bit samples keep
// their high byte, low depths are replicated, palette alpha from tRNS, and
// grey/RGB samples equal to the tRNS key (at the file's depth) get alpha 0.
std::vector<uint8_t> to_rgba8(const Image& image);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace fixture

#endif  // TONAQ_TEST_PNG_FIXTURE_H_
