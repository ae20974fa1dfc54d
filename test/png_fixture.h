// SPDX-License-Identifier: MIT
// An independent PNG encoder and decoder for the tests, written on zlib alone
// so that what the program does through libpng is checked by another route.
#ifndef TONAQ_TEST_PNG_FIXTURE_H_
#define TONAQ_TEST_PNG_FIXTURE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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
  std::vector<uint8_t> plte;  // RGB triples (colour type 3)
  std::vector<uint8_t> trns;  // raw tRNS chunk payload, if any
  bool has_trns = false;
  // The gAMA chunk's value (gamma * 100000). libpng reports no gamma for a
  // value below 16, and 45455 for a file with sRGB but no gAMA.
  std::optional<uint32_t> gama;
  std::vector<std::string> chunk_order;  // chunk types as read, in order
  // Every ancillary chunk with a good CRC, in file order: type and payload.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> ancillary;
  std::vector<uint8_t> idat;             // concatenated IDAT payload (decoded)
};

// Encodes `image` (its samples, plte, trns, gama) as a PNG: IHDR, [gAMA],
// [PLTE], [tRNS], IDAT..., IEND. Filter type 0 on every row, Adam7 when
// `image.interlaced`. PLTE is written when `plte` is not empty and tRNS
// whenever `has_trns`, whatever the colour type, so that tests can build odd
// files. Throws std::invalid_argument for a colour type / bit depth pair that
// PNG does not allow, a sample count other than width * height * channels,
// or a sample too large for the bit depth.
std::vector<uint8_t> encode(const Image& image);

// Decodes a PNG; returns nullopt (with a reason in `error`) on anything
// malformed: signature, CRC of a critical chunk, chunk order, IHDR values,
// zlib stream (truncated, corrupt, bad Adler-32), sizes, filter types. Like
// libpng it accepts, and ignores, bytes after the end of the zlib stream or
// after IEND, decompressed data beyond the image, and an ancillary chunk with
// a bad CRC (listed in `chunk_order` but not interpreted). tRNS and gAMA
// count only before the first IDAT, gAMA only before PLTE too, a palette
// tRNS only after PLTE. Stricter than libpng: a PLTE in a grey image, a PLTE
// after IDAT and IDAT chunks split by another chunk are rejected. Laxer:
// no limit on width and height below 2^31 (libpng's is 1,000,000).
std::optional<Image> decode(const std::vector<uint8_t>& bytes,
                            std::string* error = nullptr);

// decode() for an image too large to hold: instead of filling `samples`,
// hands each row's samples (width * channels) to `row` as it is decoded,
// top to bottom, with the header and the chunks before the image data
// already in `header`. Only for images that are not interlaced; the result
// has no samples.
using RowSink = std::function<void(const Image& header, uint32_t y,
                                   const std::vector<uint16_t>& samples)>;
std::optional<Image> decode_rows(const std::vector<uint8_t>& bytes,
                                 const RowSink& row,
                                 std::string* error = nullptr);

// 8-bit RGBA as the program's reader should deliver it: 16-bit samples keep
// their high byte, low grey depths are replicated (x255, x85, x17), palette
// alpha comes from tRNS for the entries it covers and is 255 beyond, and
// grey/RGB pixels whose samples equal the tRNS key (at the file's own depth)
// get alpha 0, all others 255. A palette index beyond PLTE gives opaque
// black. A tRNS chunk that libpng refuses is ignored: one on a type with an
// alpha channel, a key of the wrong length, a palette tRNS that is empty or
// longer than PLTE.
std::vector<uint8_t> to_rgba8(const Image& image);

// One chunk as stored: length, type, payload and CRC; for building files by
// hand.
std::vector<uint8_t> chunk(const std::string& type,
                           const std::vector<uint8_t>& payload);

// ---- Animated PNG (acTL, fcTL, fdAT) ----

// One frame's control (fcTL without its sequence number) and image. The
// image has the frame's size; colour type, depth and interlacing are the
// animation's, and its PLTE and tRNS are not used (the file's serve).
struct Frame {
  uint32_t x_offset = 0;
  uint32_t y_offset = 0;
  uint16_t delay_num = 1;
  uint16_t delay_den = 10;
  uint8_t dispose_op = 0;  // 0 none, 1 background, 2 previous
  uint8_t blend_op = 0;    // 0 source, 1 over
  Image image;
};

// An animation: the default image (the IDAT image, whose header, PLTE and
// tRNS serve every frame) and the frames. When `default_is_frame`, frames[0]
// is the default image's control and its `image` is not used; otherwise the
// default image is hidden and every frame has fdAT data.
struct Animation {
  Image default_image;
  bool default_is_frame = true;
  std::vector<Frame> frames;
  uint32_t num_plays = 0;
  // acTL's frame count; the number of frames when not set.
  std::optional<uint32_t> num_frames;
  size_t fdat_chunk_size = 32768;  // fdAT payloads are split at this size
  int fdat_zlib_level = -1;  // of the frames' data; 0 stores the rows
};

// IHDR, [gAMA], acTL, [PLTE], [tRNS], [fcTL], IDAT..., then fcTL and fdAT...
// for each further frame, IEND; sequence numbers from 0.
std::vector<uint8_t> encode_animation(const Animation& animation);

// Reads an animated PNG back, checking the APNG rules: sequence numbers
// 0, 1, 2, ... over fcTL and fdAT, acTL before IDAT and its frame count
// equal to the fcTL count, frames inside the canvas, the default image's
// frame the whole canvas, dispose and blend in range, data after each fcTL.
// Frame images carry the file's PLTE and tRNS. nullopt (with `error`) on
// anything broken, or when the file has no acTL.
std::optional<Animation> decode_animation(const std::vector<uint8_t>& bytes,
                                          std::string* error = nullptr);

// What a viewer shows: the canvas after each frame, as 8-bit RGBA, composed
// by the APNG rules from a transparent black canvas (blend over with
// straight alpha, rounded; dispose applied before the next frame, a first
// frame's "previous" taken as "background").
std::vector<std::vector<uint8_t>> compose(const Animation& animation);

// The animation's run of 8-bit RGBA pixels, as the program trains on it:
// the default image's, then every other frame's.
std::vector<uint8_t> run_rgba8(const Animation& animation);

// One chunk as a file holds it, for tests that edit files.
struct RawChunk {
  std::string type;
  std::vector<uint8_t> data;
};
// A PNG's chunks in order; throws std::runtime_error when they do not parse.
std::vector<RawChunk> split_chunks(const std::vector<uint8_t>& png);
// The signature and `chunks`, each with a fresh CRC.
std::vector<uint8_t> join_chunks(const std::vector<RawChunk>& chunks);
// `png` with the bytes `chunks` (whole chunks, as chunk() makes them)
// inserted before its first chunk of type `before` ("PLTE", "IDAT",
// "IEND"...); throws std::invalid_argument when it has none.
std::vector<uint8_t> insert_chunks(const std::vector<uint8_t>& png,
                                   const std::string& before,
                                   const std::vector<uint8_t>& chunks);

// An ICC profile header that libpng accepts (for a colour space of "RGB "
// on a colour image, "GRAY" on a grey one), declaring `declared_length`
// bytes, then zeros up to `length` bytes (tag count 0 at byte 128).
std::vector<uint8_t> icc_profile(uint32_t declared_length, size_t length,
                                 const std::string& colour_space = "RGB ");

// The 13 bytes of an IHDR payload (deflate, adaptive filtering).
std::vector<uint8_t> ihdr_data(uint32_t width, uint32_t height, int bit_depth,
                               int colour_type, int interlace = 0);
// The whole IHDR chunk of those values.
std::vector<uint8_t> ihdr_chunk(uint32_t width, uint32_t height, int bit_depth,
                                int colour_type, int interlace = 0);

// The signature followed by `chunks`, each a whole chunk (see chunk()).
std::vector<uint8_t> png_of(const std::vector<std::vector<uint8_t>>& chunks);

// Where a chunk sits in a file, for chunk surgery.
struct ChunkPos {
  size_t offset;  // of the length field
  uint32_t length;
  std::string type;
};
// The chunks after the signature, as far as whole chunk headers reach.
std::vector<ChunkPos> chunks_of(const std::vector<uint8_t>& png);
// The first chunk of `type`, or nullopt.
std::optional<ChunkPos> find_chunk(const std::vector<uint8_t>& png,
                                   const std::string& type);

// ---- Images made by the tests ----

// The shape of an image to make: size, colour type, interlacing, depth.
struct Layout {
  uint32_t width = 0;
  uint32_t height = 0;
  int colour_type = 6;
  bool interlaced = false;
  int bit_depth = 8;
};

// One pixel's samples; a colour type with fewer channels takes the first
// ones (grey, grey+alpha, RGB, or a palette index).
using Pixel = std::array<uint16_t, 4>;

// An image with exactly these `samples` (see Image::samples), for tests
// that spell out their pixels.
Image image_of(int colour_type, int bit_depth, uint32_t width, uint32_t height,
               std::vector<uint16_t> samples, bool interlaced = false);

// `image` with a tRNS chunk holding `trns` (a palette's alphas or a key).
Image with_trns(Image image, std::vector<uint8_t> trns);

// An image of `layout` whose pixel (x, y) is `pixel(x, y)`, asked row by row
// from the top left, so `pixel` may keep state.
Image make_image(const Layout& layout,
                 const std::function<Pixel(uint32_t x, uint32_t y)>& pixel);

// An image of `layout` full of deterministic noise from `seed`: every
// sample the top bits of a linear congruential generator's next state, so
// that the compressed data stays large.
Image noise_image(const Layout& layout, uint32_t seed);

// The tests' small picture: red ramps across and green ramps down (every
// pixel its own colour up to 256 x 256), a blue checker of 4-pixel cells,
// the left half opaque, the right half translucent (alpha 96 to 222 by
// row) and the top-left 2 x 2 corner transparent. A layout without alpha
// keeps the colours.
Image test_picture(const Layout& layout);

// An RGBA image of `layout` (its colour type aside) with smooth gradients,
// soft alpha and some noise from `seed`, so that the network has real work
// at every palette size.
Image gradient_image(const Layout& layout, uint32_t seed);

// A zlib stream of `data` at `level` (0 to 9, -1 zlib's default), as IDAT
// and zTXt hold it; throws std::runtime_error when zlib fails.
std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data,
                                   int level = -1);

// Whole-file helpers; both throw std::runtime_error when the file cannot be
// read or written.
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace fixture

#endif  // TONAQ_TEST_PNG_FIXTURE_H_
