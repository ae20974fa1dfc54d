// SPDX-License-Identifier: MIT
#include "png_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

namespace fixture {
namespace {

// Builds, takes apart and reads back still and animated PNG files, leaving deflate, inflate and
// CRCs to zlib. Encoding checks an Image, lays its samples out as unfiltered rows pass by pass,
// compresses them and wraps the result in chunks. Decoding goes the other way through Decoder,
// which walks the chunks, inflates the joined IDAT data and unfilters it row by row into the image
// or a row sink. The animation functions reuse both halves by treating a frame as a small still
// image. Other helpers splice chunks, generate repeatable pictures and convert samples to 8-bit
// RGBA.
constexpr std::array<uint8_t, 8> kSignature = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint32_t kMaxChunkLength = 0x7fffffff;  // 2^31 - 1
// Longest IDAT payload encode writes; a compressed stream of 70000 bytes becomes chunks of 32768,
// 32768 and 4464 bytes.
constexpr size_t kIdatChunkSize = 32768;

// One reduced image of the stored data: every dx-th pixel from x0 in every
// dy-th row from y0. A non-interlaced image is the single pass {0, 0, 1, 1}.
struct Pass {
  uint32_t x0, y0, dx, dy;
};
// The Adam7 passes in stored order, which encoder and decoder both follow. In an 8x8 tile they
// hold 1, 1, 2, 4, 8, 16 and 32 pixels, 64 together, so each pixel is stored exactly once.
constexpr std::array<Pass, 7> kAdam7 = {{{0, 0, 8, 8},
                                         {4, 0, 8, 8},
                                         {0, 4, 4, 8},
                                         {2, 0, 4, 4},
                                         {0, 2, 2, 4},
                                         {1, 0, 2, 2},
                                         {0, 1, 1, 2}}};
constexpr Pass kWholeImage = {0, 0, 1, 1};

// Lets the row loops treat both layouts alike: a plain image is just one pass that skips nothing.
std::vector<Pass> passes_of(bool interlaced) {
  if (!interlaced) return {kWholeImage};
  return {kAdam7.begin(), kAdam7.end()};
}

// Pixels of a pass along one axis of `size` pixels.
uint32_t pass_extent(uint32_t size, uint32_t start, uint32_t step) {
  // Rounds up, so a partly covered last step still counts: size 5, start 0, step 2 gives (5 + 1) /
  // 2 = 3 pixels, at 0, 2 and 4. A start at or past the size gives 0, which also keeps the
  // unsigned subtraction from wrapping.
  return size > start ? (size - start + step - 1) / step : 0;
}

// Channels per pixel, or 0 for a colour type PNG does not have.
int channels_of(int colour_type) {
  switch (colour_type) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// Only grey (0) and palette (3) images may pack several samples into a byte. A palette index stops
// at 8 bits because PLTE holds at most 256 entries.
bool legal_depth(int colour_type, int depth) {
  switch (colour_type) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 ||
             depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// Bytes of one stored row (without its filter byte); at most 2^34.
uint64_t row_bytes(uint64_t width, int channels, int depth) {
  // Rounds up to whole bytes, since each row starts on a byte boundary: 5 one-bit pixels take (5 +
  // 7) / 8 = 1 byte, and 3 RGB pixels at depth 8 take 9. The 64-bit width keeps the product from
  // overflowing.
  return (width * static_cast<uint64_t>(channels) * depth + 7) / 8;
}

// Reads big-endian, PNG's byte order. Each byte is widened to uint32_t first, because shifting a
// promoted int by 24 could reach its sign bit. The caller makes sure that four bytes are there.
uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// A chunk's CRC covers its type and data but not its length field, so callers pass a range that
// begins at the type.
uint32_t crc_of(const uint8_t* data, size_t size) {
  // zlib's crc32 takes a 32-bit length; chunks are below 2^31 bytes anyway.
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
}

// PNG marks a critical chunk with an upper-case first letter. The decoder fails on a critical
// chunk it doesn't know or whose CRC is wrong, but tolerates the same in an ancillary one.
bool is_critical(const std::string& type) {
  return type[0] >= 'A' && type[0] <= 'Z';
}

bool is_letter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ---- Encoder ------------------------------------------------------------

// Packs samples MSB first into bytes, as PNG stores depths below 8.
class RowPacker {
 public:
  // Keeps a reference to `out`, so the vector must outlive the packer; unfiltered_rows pushes the
  // filter bytes into that same vector directly.
  RowPacker(std::vector<uint8_t>& out, int depth) : out_(out), depth_(depth) {}
  void put(uint16_t value) {
    if (depth_ == 16) {
      out_.push_back(static_cast<uint8_t>(value >> 8));
      out_.push_back(static_cast<uint8_t>(value));
    } else if (depth_ == 8) {
      out_.push_back(static_cast<uint8_t>(value));
    } else {
      // The new sample enters at the low end, so the first one ends up in the highest bits: 0xA
      // then 0x3 at depth 4 give 0xA3. A value wider than the depth would spill into its
      // neighbour; check_encodable rules that out beforehand.
      bits_ = bits_ << depth_ | value;
      used_ += depth_;
      // Depths 1, 2 and 4 divide 8, so the count hits 8 exactly and no sample straddles two bytes.
      if (used_ == 8) flush();
    }
  }
  // Pads the last byte of a row with zero bits.
  void end_row() {
    if (used_ > 0) {
      // Moves the samples to the top of the byte: 1, 0, 1 at depth 1 leave binary 101 with 3 bits
      // used, and the shift by 5 makes it 10100000. At depths 8 and 16 used_ stays 0 and nothing
      // is padded.
      bits_ <<= 8 - used_;
      flush();
    }
  }

 private:
  void flush() {
    out_.push_back(static_cast<uint8_t>(bits_));
    bits_ = 0;
    used_ = 0;
  }
  std::vector<uint8_t>& out_;
  int depth_;
  unsigned bits_ = 0;
  int used_ = 0;
};

// Throws std::invalid_argument on the first broken rule. unfiltered_rows depends on this check: it
// indexes samples by the image's size and packs values without masking them. PLTE and tRNS
// contents aren't checked, so a test can encode odd ones.
void check_encodable(const Image& image) {
  const int channels = channels_of(image.colour_type);
  if (channels == 0 || !legal_depth(image.colour_type, image.bit_depth))
    throw std::invalid_argument(
        "fixture::encode: colour type " + std::to_string(image.colour_type) +
        " with bit depth " + std::to_string(image.bit_depth));
  const uint64_t expected =
      uint64_t{image.width} * image.height * static_cast<uint64_t>(channels);
  if (image.samples.size() != expected)
    throw std::invalid_argument(
        "fixture::encode: " + std::to_string(image.samples.size()) +
        " samples for " + std::to_string(expected));
  // The shift is done in 32 bits, so depth 16 gives 65535 and depth 1 gives 1.
  const uint32_t max_sample = (uint32_t{1} << image.bit_depth) - 1;
  for (uint16_t sample : image.samples)
    if (sample > max_sample)
      throw std::invalid_argument("fixture::encode: sample " +
                                  std::to_string(sample) + " too large for " +
                                  std::to_string(image.bit_depth) + " bits");
}

// The stored rows before compression: each row of each pass with filter
// byte 0 in front.
std::vector<uint8_t> unfiltered_rows(const Image& image) {
  // Expects an image that passed check_encodable. One packer serves all passes, which works
  // because end_row leaves it empty after each row.
  const int channels = channels_of(image.colour_type);
  std::vector<uint8_t> out;
  RowPacker packer(out, image.bit_depth);
  for (const Pass& pass : passes_of(image.interlaced)) {
    const uint32_t pass_width = pass_extent(image.width, pass.x0, pass.dx);
    const uint32_t pass_height = pass_extent(image.height, pass.y0, pass.dy);
    // A pass without columns stores nothing at all, not even filter bytes; writing them would
    // shift every later row for a reader. In a 4-pixel-wide image this drops the second pass,
    // which starts at x = 4.
    if (pass_width == 0 || pass_height == 0) continue;
    for (uint32_t row = 0; row < pass_height; ++row) {
      const uint64_t y = pass.y0 + uint64_t{row} * pass.dy;
      out.push_back(0);
      for (uint32_t column = 0; column < pass_width; ++column) {
        // Maps the pass column back to the image: column 1 of the pass {2, 0, 4, 4} is x = 2 + 1 *
        // 4 = 6.
        const uint64_t x = pass.x0 + uint64_t{column} * pass.dx;
        const uint16_t* pixel =
            &image.samples[(y * image.width + x) * channels];
        for (int c = 0; c < channels; ++c) packer.put(pixel[c]);
      }
      // Must come after each row, or the next row's filter byte would land ahead of bits still
      // waiting in the packer.
      packer.end_row();
    }
  }
  return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// ---- Decoder ------------------------------------------------------------

class Decoder {
 public:
  // Holds the file's bytes by reference, so they must outlive the decoder. An empty row_sink makes
  // it store the whole picture in the image's samples instead. A decoder is good for one run, as
  // its state is never reset.
  explicit Decoder(const std::vector<uint8_t>& bytes, RowSink row_sink = {})
      : bytes_(bytes), row_sink_(std::move(row_sink)) {}

  // The steps build on each other: decode_pixels needs the header and the joined IDAT data that
  // walk_chunks gathered. The first failure stops the chain and leaves its reason in error_.
  bool run() { return check_signature() && walk_chunks() && decode_pixels(); }
  Image& image() { return image_; }
  const std::string& error() const { return error_; }

 private:
  // Returns false so that a check can record its reason and give up in one statement.
  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  bool check_signature() {
    if (bytes_.size() < kSignature.size() ||
        !std::equal(kSignature.begin(), kSignature.end(), bytes_.begin()))
      return fail("bad PNG signature");
    return true;
  }

  // Reads chunks up to IEND and ignores whatever follows it. The bounds are tested before each
  // read: 8 bytes for length and type, then the data with its 4-byte CRC. image_ collects the
  // results as it goes, so it may be half filled when this fails.
  bool walk_chunks() {
    size_t pos = kSignature.size();
    bool seen_iend = false;
    while (!seen_iend) {
      if (pos == bytes_.size()) return fail("missing IEND");
      if (bytes_.size() - pos < 8)
        return fail("truncated chunk header at byte " + std::to_string(pos));
      const uint32_t length = get_u32(&bytes_[pos]);
      const uint8_t* type_bytes = &bytes_[pos + 4];
      const std::string type(type_bytes, type_bytes + 4);
      if (!std::all_of(type.begin(), type.end(), [](char c) {
            return is_letter(static_cast<uint8_t>(c));
          }))
        return fail("invalid chunk type at byte " + std::to_string(pos));
      if (length > kMaxChunkLength)
        return fail("chunk " + type + " length " + std::to_string(length) +
                    " too large");
      // Can't wrap, since at least 8 bytes are known to remain; the sum is 64-bit because length +
      // 4 could be large.
      if (bytes_.size() - pos - 8 < uint64_t{length} + 4)
        return fail("chunk " + type + " runs past the end of the file");
      const uint8_t* data = type_bytes + 4;
      const uint32_t stored_crc = get_u32(data + length);
      // Advances before the checks below, so that their `continue` already stands at the next
      // chunk. The 12 bytes are length, type and CRC.
      pos += 12 + size_t{length};

      if (image_.chunk_order.empty() && type != "IHDR")
        return fail("missing IHDR: first chunk is " + type);
      // Records the type before the CRC check, so chunk_order also lists ancillary chunks that are
      // then skipped. take_ihdr relies on its own entry being in the list already.
      image_.chunk_order.push_back(type);
      // Any other chunk after the first IDAT closes the run, even one skipped for its CRC;
      // take_idat then refuses a later IDAT.
      if (seen_idat_ && type != "IDAT") idat_ended_ = true;
      if (crc_of(type_bytes, 4 + size_t{length}) != stored_crc) {
        if (is_critical(type)) return fail("bad CRC in " + type);
        continue;  // like libpng: an ancillary chunk with a bad CRC is skipped
      }
      if (type == "IEND") seen_iend = true;
      // Keeps a raw copy of every ancillary chunk with a good CRC, including the tRNS and gAMA
      // chunks that take_chunk interprets or ignores.
      if (!is_critical(type))
        image_.ancillary.emplace_back(type, std::vector<uint8_t>(data, data + length));
      if (!take_chunk(type, data, length)) return false;
    }
    if (!seen_idat_) return fail("missing IDAT");
    return true;
  }

  // IHDR, PLTE and IDAT handlers can fail the decode, while take_trns and take_gama pass over
  // misplaced chunks. Unknown ancillary types are accepted, as their raw copy is already kept.
  bool take_chunk(const std::string& type, const uint8_t* data,
                  uint32_t length) {
    if (type == "IHDR") return take_ihdr(data, length);
    if (type == "PLTE") return take_plte(data, length);
    if (type == "IDAT") return take_idat(data, length);
    if (type == "IEND") return true;
    if (type == "tRNS") return take_trns(data, length);
    if (type == "gAMA") return take_gama(data, length);
    if (is_critical(type)) return fail("unknown critical chunk " + type);
    return true;
  }

  bool take_ihdr(const uint8_t* data, uint32_t length) {
    // The list already includes this chunk, so a size of 1 means that it is the first.
    if (image_.chunk_order.size() > 1) return fail("duplicate IHDR");
    if (length != 13) return fail("IHDR length " + std::to_string(length));
    image_.width = get_u32(data);
    image_.height = get_u32(data + 4);
    image_.bit_depth = data[8];
    image_.colour_type = data[9];
    // Zero sizes would leave no rows to decode, and PNG limits both sides to 2^31 - 1. The limit
    // also keeps the rounding in pass_extent within 32 bits.
    if (image_.width == 0 || image_.height == 0 ||
        image_.width > kMaxChunkLength || image_.height > kMaxChunkLength)
      return fail("IHDR: bad size " + std::to_string(image_.width) + "x" +
                  std::to_string(image_.height));
    if (channels_of(image_.colour_type) == 0)
      return fail("IHDR: bad colour type " +
                  std::to_string(image_.colour_type));
    if (!legal_depth(image_.colour_type, image_.bit_depth))
      return fail("IHDR: bad bit depth " + std::to_string(image_.bit_depth) +
                  " for colour type " + std::to_string(image_.colour_type));
    if (data[10] != 0)
      return fail("IHDR: bad compression method " + std::to_string(data[10]));
    if (data[11] != 0)
      return fail("IHDR: bad filter method " + std::to_string(data[11]));
    if (data[12] > 1)
      return fail("IHDR: bad interlace method " + std::to_string(data[12]));
    image_.interlaced = data[12] == 1;
    return true;
  }

  bool take_plte(const uint8_t* data, uint32_t length) {
    if (seen_idat_) return fail("PLTE after IDAT");
    if (seen_plte_) return fail("duplicate PLTE");
    // One to 256 entries of three bytes each; 768 bytes is a full palette.
    if (length == 0 || length > 3 * 256 || length % 3 != 0)
      return fail("PLTE length " + std::to_string(length));
    if (image_.colour_type == 0 || image_.colour_type == 4)
      return fail("PLTE in a grey image");
    seen_plte_ = true;
    image_.plte.assign(data, data + length);
    return true;
  }

  bool take_idat(const uint8_t* data, uint32_t length) {
    // Palette first, then data: a palette image without PLTE fails here, at its first IDAT, and
    // not later during conversion.
    if (image_.colour_type == 3 && !seen_plte_)
      return fail("missing PLTE in a palette image");
    if (idat_ended_) return fail("IDAT chunks not consecutive");
    seen_idat_ = true;
    // Joins the payloads, since the zlib stream may be cut between chunks at any byte.
    image_.idat.insert(image_.idat.end(), data, data + length);
    return true;
  }

  // Before the image data only; a palette image's tRNS needs PLTE first.
  bool take_trns(const uint8_t* data, uint32_t length) {
    // A late or repeated tRNS is ignored, not reported, so the first valid one counts. Its length
    // isn't judged here; the conversion to RGBA decides whether it applies.
    if (seen_idat_ || image_.has_trns) return true;
    if (image_.colour_type == 3 && !seen_plte_) return true;
    image_.has_trns = true;
    image_.trns.assign(data, data + length);
    return true;
  }

  bool take_gama(const uint8_t* data, uint32_t length) {
    // Only a four-byte gAMA ahead of PLTE and IDAT counts, and only the first of them; others are
    // passed over without an error.
    if (seen_idat_ || seen_plte_ || image_.gama || length != 4) return true;
    image_.gama = get_u32(data);
    return true;
  }

  // Inflates the IDAT stream and hands the first `expected` bytes to
  // take_bytes; the rest of the stream is inflated and checked but dropped.
  bool inflate_idat(uint64_t expected) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return fail("zlib: inflateInit failed");
    stream.next_in = image_.idat.data();
    // Starting at 0 makes the loop fetch its first input itself. zlib moves next_in forward as it
    // reads, so a refill only has to set avail_in.
    stream.avail_in = 0;
    size_t in_left = image_.idat.size();
    std::vector<uint8_t> buffer(65536);
    int ret = Z_OK;
    bool rows_ok = true;
    while (ret == Z_OK && rows_ok) {
      if (stream.avail_in == 0) {
        if (in_left == 0) break;
        // avail_in is narrower than size_t on common platforms, so input goes in as portions of at
        // most 2^30 bytes.
        stream.avail_in = static_cast<uInt>(std::min<size_t>(in_left, 1 << 30));
        in_left -= stream.avail_in;
      }
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      ret = inflate(&stream, Z_NO_FLUSH);
      const size_t produced = buffer.size() - stream.avail_out;
      // Cuts the output at `expected`. With 63 bytes expected and 60 delivered, a further 10
      // produced bytes count as 3. delivered_ never passes `expected`, so the subtraction can't
      // wrap; once it gets there, `wanted` is 0.
      const size_t wanted = static_cast<size_t>(
          std::min<uint64_t>(produced, expected - delivered_));
      delivered_ += wanted;
      rows_ok = take_bytes(buffer.data(), wanted);
    }
    const std::string message = stream.msg ? stream.msg : "";
    inflateEnd(&stream);
    // unfilter has already set the reason, so fail isn't called again; it would overwrite that
    // message.
    if (!rows_ok) return false;
    if (ret == Z_STREAM_END) return true;  // bytes after the stream are fine
    // Both mean that the input ran out before the stream's end. Too few bytes from a complete
    // stream is a different case, which decode_pixels reports.
    if (ret == Z_OK || ret == Z_BUF_ERROR)
      return fail("zlib: truncated stream");
    if (ret == Z_NEED_DICT) return fail("zlib: preset dictionary");
    return fail("zlib: " + (message.empty() ? std::to_string(ret) : message));
  }

  // Works out how many stored bytes the image must have, sets up the target and the first pass,
  // then lets inflate_idat push the data through take_bytes.
  bool decode_pixels() {
    const int channels = channels_of(image_.colour_type);
    const int depth = image_.bit_depth;
    passes_ = passes_of(image_.interlaced);
    // Sizes in 64 bits: a 2^31-wide 16-bit RGBA row alone holds 2^34 bytes.
    uint64_t expected = 0;
    for (const Pass& pass : passes_) {
      const uint64_t w = pass_extent(image_.width, pass.x0, pass.dx);
      const uint64_t h = pass_extent(image_.height, pass.y0, pass.dy);
      if (w == 0 || h == 0) continue;
      // The extra byte is the row's filter type: a 5x3 RGBA image at depth 8 expects 3 * (1 + 20)
      // = 63 bytes.
      const uint64_t stored_row = 1 + row_bytes(w, channels, depth);
      // Dividing tests for overflow ahead of the multiplication; h isn't 0 here, since empty
      // passes were skipped.
      if (stored_row > (UINT64_MAX - expected) / h)
        return fail("image too large");
      expected += stored_row * h;
    }
    const uint64_t pixels = uint64_t{image_.width} * image_.height;
    // Makes sure that sample count and byte count fit size_t before the casts and allocations that
    // follow.
    if (pixels > SIZE_MAX / channels || expected > SIZE_MAX)
      return fail("image too large");
    if (row_sink_) {
      // Adam7 spreads an image row over several passes, so no row would be complete when it
      // reached the sink.
      if (image_.interlaced) return fail("interlaced: decode() it whole");
      sunk_row_.assign(size_t{image_.width} * channels, 0);
    } else {
      image_.samples.assign(static_cast<size_t>(pixels) * channels, 0);
    }

    // Must run before any data arrives: take_bytes measures its progress against the size of row_,
    // which is set here.
    start_pass(0);
    if (!inflate_idat(expected)) return false;
    if (delivered_ < expected)
      return fail("image data too short: " + std::to_string(delivered_) +
                  " of " + std::to_string(expected) + " bytes");
    return true;
  }

  // Makes the first pass from `first` on that has pixels the current one.
  void start_pass(size_t first) {
    // Passes without pixels have no stored bytes, so they are stepped over. A 1x1 image uses only
    // the first pass, and the search for another ends with pass_ at passes_.size(), the mark for
    // done.
    for (pass_ = first; pass_ < passes_.size(); ++pass_) {
      const Pass& pass = passes_[pass_];
      pass_width_ = pass_extent(image_.width, pass.x0, pass.dx);
      pass_height_ = pass_extent(image_.height, pass.y0, pass.dy);
      if (pass_width_ > 0 && pass_height_ > 0) break;
    }
    if (pass_ == passes_.size()) return;
    const size_t size = static_cast<size_t>(row_bytes(
        pass_width_, channels_of(image_.colour_type), image_.bit_depth));
    // Both buffers get the same size, filter byte included, because take_bytes swaps them after
    // each row.
    row_.assign(1 + size, 0);
    previous_.assign(1 + size, 0);
    row_in_pass_ = 0;
    filled_ = 0;
  }

  // Gathers inflated bytes into stored rows and passes each on, unfiltered.
  bool take_bytes(const uint8_t* data, size_t n) {
    while (n > 0 && pass_ < passes_.size()) {
      const size_t take = std::min(n, row_.size() - filled_);
      std::copy(data, data + take, row_.begin() + filled_);
      filled_ += take;
      data += take;
      n -= take;
      // The data ran out inside a row; filled_ remembers the position for the next call.
      if (filled_ < row_.size()) break;
      const Pass& pass = passes_[pass_];
      // The first row of each pass gets no row above it: passes are filtered independently, so
      // previous_ must not be used there.
      if (!unfilter(row_.data(), row_in_pass_ > 0 ? previous_.data() + 1 : nullptr,
                    row_.size() - 1, channels_of(image_.colour_type),
                    image_.bit_depth))
        return false;
      // Row 1 of the pass {0, 4, 4, 8} is image row 4 + 1 * 8 = 12.
      const uint64_t y = pass.y0 + uint64_t{row_in_pass_} * pass.dy;
      if (row_sink_) {
        unpack(row_.data() + 1, pass, pass_width_, sunk_row_.data());
        // Rows arrive while the stream is still being inflated, so a sink may have seen many
        // before the decode fails. The same buffer is refilled for each row; a sink that wants to
        // keep one must copy it.
        row_sink_(image_, static_cast<uint32_t>(y), sunk_row_);
      } else {
        const size_t row_samples =
            size_t{image_.width} * channels_of(image_.colour_type);
        unpack(row_.data() + 1, pass, pass_width_,
               &image_.samples[static_cast<size_t>(y) * row_samples]);
      }
      // The finished row becomes the row above without a copy. row_ now holds old bytes, which are
      // all overwritten before it is read, as filled_ restarts at 0.
      std::swap(row_, previous_);
      filled_ = 0;
      if (++row_in_pass_ == pass_height_) start_pass(pass_ + 1);
    }
    return true;
  }

  // Picks the neighbour nearest to a + b - c, with ties going to left, then up. For a = 50, b =
  // 60, c = 40 the estimate is 70, the distances are 20, 10 and 30, and the result is 60. The
  // arithmetic is in int, so it can't wrap.
  static uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
  }

  // Undoes the filter of one stored row in place; `row` starts with its
  // filter byte, `previous` is the unfiltered row above (null for the first
  // row of a pass, which counts as zeros).
  bool unfilter(uint8_t* row, const uint8_t* previous, size_t size,
                int channels, int depth) {
    const int filter = row[0];
    uint8_t* cur = row + 1;
    // Distance to the matching byte of the pixel on the left: 6 for RGB at depth 16. Depths below
    // 8 divide down to 0 and are raised to 1, so they use the byte before.
    const size_t bpp = std::max(1, channels * depth / 8);
    // Has to go from left to right, because cur[i - bpp] must already be unfiltered when it is
    // used. The sums wrap modulo 256, as PNG filtering requires.
    for (size_t i = 0; i < size; ++i) {
      const uint8_t left = i >= bpp ? cur[i - bpp] : 0;
      const uint8_t up = previous ? previous[i] : 0;
      const uint8_t up_left = previous && i >= bpp ? previous[i - bpp] : 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          cur[i] += left;
          break;
        case 2:
          cur[i] += up;
          break;
        case 3:
          // The sum is formed in int, so 200 and 100 average to 150 and don't wrap first.
          cur[i] += static_cast<uint8_t>((left + up) / 2);
          break;
        case 4:
          cur[i] += paeth(left, up, up_left);
          break;
        default:
          return fail("bad filter type " + std::to_string(filter));
      }
    }
    return true;
  }

  // Spreads one unfiltered row of a pass into `out`, the samples of the
  // image row it belongs to.
  void unpack(const uint8_t* data, const Pass& pass, uint32_t pass_width,
              uint16_t* out) {
    const int channels = channels_of(image_.colour_type);
    const int depth = image_.bit_depth;
    size_t bit = 0;
    for (uint32_t column = 0; column < pass_width; ++column) {
      // Other passes fill the pixels in between, so `out` is written only at this pass's columns.
      const uint64_t x = pass.x0 + uint64_t{column} * pass.dx;
      uint16_t* pixel = out + x * channels;
      for (int c = 0; c < channels; ++c) {
        if (depth == 16) {
          pixel[c] =
              static_cast<uint16_t>(data[bit / 8] << 8 | data[bit / 8 + 1]);
        } else {
          // Brings the wanted bits down to the low end, counting from the top of the byte. At
          // depth 2 the second sample has bit = 2 and shift 8 - 2 - 2 = 4; at depth 8 the shift is
          // 0.
          const int shift = 8 - depth - static_cast<int>(bit % 8);
          pixel[c] = (data[bit / 8] >> shift) & ((1 << depth) - 1);
        }
        bit += depth;
      }
    }
  }

  const std::vector<uint8_t>& bytes_;
  Image image_;
  std::string error_;
  RowSink row_sink_;                // set for decode_rows
  std::vector<uint16_t> sunk_row_;  // the row handed to row_sink_
  std::vector<Pass> passes_;
  size_t pass_ = 0;  // the pass being filled, passes_.size() when done
  uint32_t pass_width_ = 0, pass_height_ = 0, row_in_pass_ = 0;
  std::vector<uint8_t> row_, previous_;  // stored rows, filter byte first
  size_t filled_ = 0;                    // bytes of row_ so far
  uint64_t delivered_ = 0;               // inflated bytes taken
  bool seen_plte_ = false;
  bool seen_idat_ = false;
  bool idat_ended_ = false;
};

// ---- RGBA conversion ----------------------------------------------------

uint8_t to_8bit(uint16_t sample, int depth) {
  switch (depth) {
    case 1:
      return static_cast<uint8_t>(sample * 255);
    case 2:
      return static_cast<uint8_t>(sample * 85);
    case 4:
      return static_cast<uint8_t>(sample * 17);
    case 8:
      return static_cast<uint8_t>(sample);
    default:
      return static_cast<uint8_t>(sample >> 8);
  }
}

// The grey or RGB colour key of a tRNS chunk libpng accepts, else empty.
// Like libpng, a key sample too large for the bit depth counts by its low
// bits.
std::vector<uint16_t> colour_key(const Image& image) {
  // Only called for grey and RGB images; to_rgba8 deals with palette images earlier and skips the
  // key when there is an alpha channel.
  const size_t channels = image.colour_type == 0 ? 1 : 3;
  if (!image.has_trns || image.trns.size() != 2 * channels) return {};
  // At depth 4 the key bytes 0x01 0x23 give 0x123, and the mask leaves 3.
  const unsigned mask = (1u << image.bit_depth) - 1;
  std::vector<uint16_t> key(channels);
  for (size_t c = 0; c < channels; ++c)
    key[c] = static_cast<uint16_t>(
        (image.trns[2 * c] << 8 | image.trns[2 * c + 1]) & mask);
  return key;
}

void palette_to_rgba(const Image& image, std::vector<uint8_t>& out) {
  const size_t entries = image.plte.size() / 3;
  // A tRNS with more entries than the palette is ignored as a whole, not cut short. A shorter one
  // is fine: the remaining entries are opaque.
  const bool trns_valid =
      image.has_trns && !image.trns.empty() && image.trns.size() <= entries;
  for (size_t i = 0; i < image.samples.size(); ++i) {
    const size_t index = image.samples[i];
    uint8_t* pixel = &out[4 * i];
    // An index past the palette keeps the zeros `out` was filled with and gets alpha 255, so it
    // shows as opaque black.
    if (index < entries) std::copy_n(&image.plte[3 * index], 3, pixel);
    pixel[3] =
        trns_valid && index < image.trns.size() ? image.trns[index] : 255;
  }
}

}  // namespace

// Lays out length, type, payload and CRC; a 13-byte payload makes a 25-byte chunk. The type should
// have four characters, which isn't checked, and neither type nor payload needs to make sense, so
// tests can build faulty files.
std::vector<uint8_t> chunk(const std::string& type,
                           const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  put_u32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), type.begin(), type.end());
  append(out, payload);
  // Offset 4 skips the length field, which the CRC doesn't cover.
  put_u32(out, crc_of(&out[4], out.size() - 4));
  return out;
}

// Splices `chunks` in unchanged before the first chunk of type `before`, so they must be complete
// with lengths and CRCs. Steps from chunk to chunk by the stored lengths and throws
// std::invalid_argument when the type isn't found.
std::vector<uint8_t> insert_chunks(const std::vector<uint8_t>& png,
                                   const std::string& before,
                                   const std::vector<uint8_t>& chunks) {
  size_t pos = kSignature.size();
  while (pos + 8 <= png.size()) {
    if (std::string(png.begin() + pos + 4, png.begin() + pos + 8) == before) {
      std::vector<uint8_t> out(png.begin(), png.begin() + pos);
      append(out, chunks);
      out.insert(out.end(), png.begin() + pos, png.end());
      return out;
    }
    pos += 12 + size_t{get_u32(&png[pos])};
  }
  throw std::invalid_argument("no " + before + " chunk to insert before");
}

// Writes declared_length into the header but makes the result `length` bytes long, so the two can
// disagree on purpose of the caller. colour_space should have four characters to keep the fields
// after it in place.
std::vector<uint8_t> icc_profile(uint32_t declared_length, size_t length,
                                 const std::string& colour_space) {
  std::vector<uint8_t> header;
  put_u32(header, declared_length);
  put_u32(header, 0);           // preferred CMM
  put_u32(header, 0x02100000);  // version 2.1
  const std::string classes = "mntr" + colour_space + "XYZ ";
  header.insert(header.end(), classes.begin(), classes.end());
  // Zero-fills up to the next field, so the signature sits at byte 36 and the three words below at
  // 68 to 79.
  header.resize(36, 0);
  header.insert(header.end(), {'a', 'c', 's', 'p'});
  header.resize(68, 0);
  for (uint32_t d50 : {0x0000F6D6u, 0x00010000u, 0x0000D32Du}) put_u32(header, d50);
  // Pads with zeros, or cuts the header short when `length` is below 80.
  header.resize(length, 0);
  return header;
}

// Checks nothing and keeps only the low byte of the last three arguments, so a test can describe
// an illegal image too.
std::vector<uint8_t> ihdr_data(uint32_t width, uint32_t height, int bit_depth,
                               int colour_type, int interlace) {
  std::vector<uint8_t> out;
  put_u32(out, width);
  put_u32(out, height);
  out.push_back(static_cast<uint8_t>(bit_depth));
  out.push_back(static_cast<uint8_t>(colour_type));
  out.push_back(0);  // deflate
  out.push_back(0);  // adaptive filtering
  out.push_back(static_cast<uint8_t>(interlace));
  return out;
}

std::vector<uint8_t> ihdr_chunk(uint32_t width, uint32_t height, int bit_depth,
                                int colour_type, int interlace) {
  return chunk("IHDR", ihdr_data(width, height, bit_depth, colour_type, interlace));
}

std::vector<uint8_t> png_of(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> out(kSignature.begin(), kSignature.end());
  for (const std::vector<uint8_t>& c : chunks) append(out, c);
  return out;
}

// Assumes a signature and skips it unread. Each entry's position is that of the chunk's length
// field. A chunk whose length runs past the end is still listed, then ends the walk; a tail of
// fewer than 12 bytes is left out.
std::vector<ChunkPos> chunks_of(const std::vector<uint8_t>& png) {
  std::vector<ChunkPos> chunks;
  size_t at = kSignature.size();
  while (at + 12 <= png.size()) {
    uint32_t length = get_u32(&png[at]);
    chunks.push_back({at, length, std::string(png.begin() + at + 4,
                                              png.begin() + at + 8)});
    at += 12 + size_t{length};
  }
  return chunks;
}

std::optional<ChunkPos> find_chunk(const std::vector<uint8_t>& png,
                                   const std::string& type) {
  for (const ChunkPos& c : chunks_of(png))
    if (c.type == type) return c;
  return std::nullopt;
}

// Throws std::invalid_argument for an image that breaks the format's basic rules. Of the chunks an
// Image can carry, only gAMA, PLTE, tRNS and the pixel data are written; `ancillary` and `idat`
// from an earlier decode are not.
std::vector<uint8_t> encode(const Image& image) {
  check_encodable(image);
  std::vector<uint8_t> out(kSignature.begin(), kSignature.end());

  std::vector<uint8_t> ihdr;
  put_u32(ihdr, image.width);
  put_u32(ihdr, image.height);
  ihdr.push_back(static_cast<uint8_t>(image.bit_depth));
  ihdr.push_back(static_cast<uint8_t>(image.colour_type));
  ihdr.push_back(0);  // deflate
  ihdr.push_back(0);  // adaptive filtering
  ihdr.push_back(image.interlaced ? 1 : 0);
  append(out, chunk("IHDR", ihdr));

  // The order matters to readers, Decoder among them: a gAMA after PLTE would be ignored, and so
  // would a palette image's tRNS ahead of PLTE.
  if (image.gama) {
    std::vector<uint8_t> gama;
    put_u32(gama, *image.gama);
    append(out, chunk("gAMA", gama));
  }
  if (!image.plte.empty()) append(out, chunk("PLTE", image.plte));
  if (image.has_trns) append(out, chunk("tRNS", image.trns));

  const std::vector<uint8_t> stream = zlib_compress(unfiltered_rows(image));
  for (size_t at = 0; at < stream.size(); at += kIdatChunkSize) {
    const size_t end = std::min(stream.size(), at + kIdatChunkSize);
    append(out, chunk("IDAT", {stream.begin() + at, stream.begin() + end}));
  }
  append(out, chunk("IEND", {}));
  return out;
}

std::optional<Image> decode(const std::vector<uint8_t>& bytes,
                            std::string* error) {
  return decode_rows(bytes, {}, error);
}

std::optional<Image> decode_rows(const std::vector<uint8_t>& bytes,
                                 const RowSink& row, std::string* error) {
  Decoder decoder(bytes, row);  // without `row`, into the image's samples
  if (!decoder.run()) {
    if (error) *error = decoder.error();
    return std::nullopt;
  }
  // Clears the message so that text from an earlier failure doesn't outlast a success.
  if (error) error->clear();
  return std::move(decoder.image());
}

std::vector<uint8_t> to_rgba8(const Image& image) {
  const int channels = channels_of(image.colour_type);
  if (channels == 0) return {};
  // Counts pixels from the samples, not from width and height, so an image decoded through a row
  // sink, which has no samples, gives an empty result.
  const size_t pixels = image.samples.size() / channels;
  std::vector<uint8_t> out(4 * pixels, 0);
  if (image.colour_type == 3) {
    palette_to_rgba(image, out);
    return out;
  }
  const bool grey = image.colour_type == 0 || image.colour_type == 4;
  const bool alpha = image.colour_type == 4 || image.colour_type == 6;
  const std::vector<uint16_t> key =
      alpha ? std::vector<uint16_t>{} : colour_key(image);
  for (size_t i = 0; i < pixels; ++i) {
    const uint16_t* s = &image.samples[i * channels];
    uint8_t* pixel = &out[4 * i];
    for (int c = 0; c < 3; ++c)
      pixel[c] = to_8bit(s[grey ? 0 : c], image.bit_depth);
    if (alpha)
      pixel[3] = to_8bit(s[channels - 1], image.bit_depth);
    else
      pixel[3] =
          !key.empty() && std::equal(key.begin(), key.end(), s) ? 0 : 255;
  }
  return out;
}

Image image_of(int colour_type, int bit_depth, uint32_t width, uint32_t height,
               std::vector<uint16_t> samples, bool interlaced) {
  Image image;
  image.colour_type = colour_type;
  image.bit_depth = bit_depth;
  image.width = width;
  image.height = height;
  image.interlaced = interlaced;
  image.samples = std::move(samples);
  return image;
}

Image with_trns(Image image, std::vector<uint8_t> trns) {
  // Sets the flag even for an empty vector, in which case encode writes a tRNS chunk without data.
  image.has_trns = true;
  image.trns = std::move(trns);
  return image;
}

// Calls `pixel` once per pixel, row by row from the left. Generators that carry state, such as
// noise_image, depend on this order for repeatable pictures.
Image make_image(const Layout& layout,
                 const std::function<Pixel(uint32_t x, uint32_t y)>& pixel) {
  Image image;
  image.width = layout.width;
  image.height = layout.height;
  image.colour_type = layout.colour_type;
  image.interlaced = layout.interlaced;
  image.bit_depth = layout.bit_depth;
  const int channels = channels_of(layout.colour_type);
  image.samples.reserve(size_t{layout.width} * layout.height * channels);
  for (uint32_t y = 0; y < layout.height; ++y) {
    for (uint32_t x = 0; x < layout.width; ++x) {
      const Pixel p = pixel(x, y);
      // Takes the leading entries of the Pixel: the first for grey or palette, two for grey with
      // alpha, all four for RGBA.
      image.samples.insert(image.samples.end(), p.begin(), p.begin() + channels);
    }
  }
  return image;
}

Image noise_image(const Layout& layout, uint32_t seed) {
  uint32_t state = seed;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    // Takes the top bits of a generator modulo 2^32, whose low bits repeat after short cycles. The
    // shift leaves exactly bit_depth bits, so samples fit the depth; at depth 8 it is 24.
    return static_cast<uint16_t>(state >> (32 - layout.bit_depth));
  };
  return make_image(layout, [&](uint32_t, uint32_t) {
    Pixel p{};
    for (int c = 0; c < channels_of(layout.colour_type); ++c) p[c] = next();
    return p;
  });
}

Image gradient_image(const Layout& layout, uint32_t seed) {
  const uint32_t width = layout.width, height = layout.height;
  uint32_t state = seed;
  auto clamp = [](int v) { return static_cast<uint16_t>(std::clamp(v, 0, 255)); };
  return make_image(
      {width, height, 6, layout.interlaced}, [&](uint32_t x, uint32_t y) {
        state = state * 1664525u + 1013904223u;
        // The top four bits, 0 to 15, become noise from -8 to 7, shared by red and green. Near the
        // borders the sum leaves the byte range, hence the clamp: 253 + 7 is stored as 255.
        int noise = static_cast<int>(state >> 28) - 8;
        return Pixel{
            clamp(static_cast<int>(x * 255 / width) + noise),
            clamp(static_cast<int>(y * 255 / height) + noise),
            clamp(static_cast<int>((x + y) * 127 / (width + height)) + 64),
            clamp(static_cast<int>((x * 7 + y * 3) % 300))};
      });
}

Image test_picture(const Layout& layout) {
  const uint32_t w = layout.width, h = layout.height;
  return make_image(layout, [w, h](uint32_t x, uint32_t y) {
    const auto ramp = [](uint32_t at, uint32_t size) {
      // Ends exactly at 255 for the last position; a side of one pixel gives 0 and avoids dividing
      // by zero.
      return static_cast<uint16_t>(size > 1 ? at * 255 / (size - 1) : 0);
    };
    // Makes a checkerboard of 4x4 squares.
    const uint16_t blue = ((x / 4 + y / 4) % 2) ? 200 : 40;
    // The left half is opaque. On the right, alpha changes with the row between 96 and 222: row 7
    // gives 96 + 126 = 222, row 8 gives 96 + 144 % 127 = 113.
    uint16_t alpha = x < w / 2 ? 255 : static_cast<uint16_t>(96 + (y * 18) % 127);
    if (x < 2 && y < 2) alpha = 0;
    return Pixel{ramp(x, w), ramp(y, h), blue, alpha};
  });
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data, int level) {
  // compressBound gives the worst case, so the buffer is large enough; compress2 then replaces
  // `size` with the real length. Empty data still produces a valid, non-empty stream.
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, data.data(), data.size(), level) != Z_OK)
    throw std::runtime_error("fixture::zlib_compress: deflate failed");
  out.resize(size);
  return out;
}

// ---- Animated PNG --------------------------------------------------------

namespace {

std::vector<uint8_t> u32_bytes(uint32_t value) {
  std::vector<uint8_t> out;
  put_u32(out, value);
  return out;
}

// Makes the 26 bytes of an fcTL chunk, at the offsets decode_animation reads from. The size is
// passed separately because the default frame takes the canvas's size, not that of its own image.
std::vector<uint8_t> fctl_payload(uint32_t sequence, const Frame& f,
                                  uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  put_u32(out, sequence);
  put_u32(out, width);
  put_u32(out, height);
  put_u32(out, f.x_offset);
  put_u32(out, f.y_offset);
  out.push_back(static_cast<uint8_t>(f.delay_num >> 8));
  out.push_back(static_cast<uint8_t>(f.delay_num));
  out.push_back(static_cast<uint8_t>(f.delay_den >> 8));
  out.push_back(static_cast<uint8_t>(f.delay_den));
  out.push_back(f.dispose_op);
  out.push_back(f.blend_op);
  return out;
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A frame's image as the file's header gives it: its size, the header's
// colour type, depth and interlacing, the file's PLTE and tRNS.
Image frame_header(const Image& canvas, uint32_t width, uint32_t height) {
  Image image;
  image.width = width;
  image.height = height;
  image.bit_depth = canvas.bit_depth;
  image.colour_type = canvas.colour_type;
  image.interlaced = canvas.interlaced;
  image.plte = canvas.plte;
  image.trns = canvas.trns;
  image.has_trns = canvas.has_trns;
  return image;
}

}  // namespace

// Stricter than chunks_of: a missing signature or a truncated chunk throws. CRCs are neither
// checked nor kept, and chunks after IEND are returned too.
std::vector<RawChunk> split_chunks(const std::vector<uint8_t>& png) {
  if (png.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), png.begin()))
    throw std::runtime_error("fixture::split_chunks: no PNG signature");
  std::vector<RawChunk> chunks;
  for (size_t pos = 8; pos < png.size();) {
    if (png.size() - pos < 12)
      throw std::runtime_error("fixture::split_chunks: truncated chunk");
    const uint32_t length = get_u32(&png[pos]);
    // The 12 bytes of framing are known to be there, so the subtraction can't wrap.
    if (length > png.size() - pos - 12)
      throw std::runtime_error("fixture::split_chunks: chunk longer than the file");
    RawChunk c;
    c.type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    c.data.assign(png.begin() + pos + 8, png.begin() + pos + 8 + length);
    chunks.push_back(std::move(c));
    pos += 12 + size_t{length};
  }
  return chunks;
}

// Works out lengths and CRCs afresh, so chunks edited after split_chunks make a consistent file
// again.
std::vector<uint8_t> join_chunks(const std::vector<RawChunk>& chunks) {
  std::vector<uint8_t> out(kSignature.begin(), kSignature.end());
  for (const RawChunk& c : chunks) append(out, chunk(c.type, c.data));
  return out;
}

// Encodes the default image as a still PNG and weaves the animation chunks into it. One sequence
// number runs through fcTL and fdAT chunks alike: a default frame and a second frame with two data
// chunks give fcTL 0, IDAT, fcTL 1, fdAT 2, fdAT 3.
std::vector<uint8_t> encode_animation(const Animation& animation) {
  const Image& canvas = animation.default_image;
  std::vector<RawChunk> still = split_chunks(encode(canvas));
  std::vector<RawChunk> out;
  uint32_t sequence = 0;
  // An explicit num_frames is written as given, even when it differs from the number of frames.
  std::vector<uint8_t> actl = u32_bytes(
      animation.num_frames ? *animation.num_frames
                           : static_cast<uint32_t>(animation.frames.size()));
  append(actl, u32_bytes(animation.num_plays));
  bool idat_done = false;
  for (const RawChunk& c : still) {
    if (c.type == "PLTE" || c.type == "tRNS" || c.type == "IDAT") {
      // acTL goes before the first of these chunks; clearing it marks it as written.
      if (!actl.empty()) out.push_back({"acTL", actl}), actl.clear();
    }
    // True only for the first IDAT, as later ones follow another IDAT. Their run has to stay
    // unbroken.
    if (c.type == "IDAT" && out.back().type != "IDAT" &&
        animation.default_is_frame && !animation.frames.empty())
      out.push_back({"fcTL", fctl_payload(sequence++, animation.frames[0],
                                          canvas.width, canvas.height)});
    if (c.type == "IEND") idat_done = true;
    // The other frames go in just before IEND, after all of the default image's data.
    if (idat_done) {
      for (size_t k = animation.default_is_frame ? 1 : 0;
           k < animation.frames.size(); ++k) {
        const Frame& f = animation.frames[k];
        out.push_back({"fcTL", fctl_payload(sequence++, f, f.image.width,
                                            f.image.height)});
        Image image = f.image;
        // A file has one IHDR, so the frame is stored in the canvas's format. Its samples aren't
        // converted; if their count or range doesn't fit that format, check_encodable throws.
        image.colour_type = canvas.colour_type;
        image.bit_depth = canvas.bit_depth;
        image.interlaced = canvas.interlaced;
        check_encodable(image);
        const std::vector<uint8_t> stream =
            zlib_compress(unfiltered_rows(image), animation.fdat_zlib_level);
        // fdat_chunk_size must be above 0 or `at` never advances. It counts stream bytes; the
        // sequence number adds four to each payload.
        for (size_t at = 0; at < stream.size(); at += animation.fdat_chunk_size) {
          const size_t end = std::min(stream.size(), at + animation.fdat_chunk_size);
          std::vector<uint8_t> payload = u32_bytes(sequence++);
          payload.insert(payload.end(), stream.begin() + at, stream.begin() + end);
          out.push_back({"fdAT", payload});
        }
      }
      idat_done = false;
    }
    out.push_back(c);
  }
  return join_chunks(out);
}

std::optional<Animation> decode_animation(const std::vector<uint8_t>& bytes,
                                          std::string* error) {
  auto fail = [error](const std::string& why) -> std::optional<Animation> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::string why;
  // Decodes the file as a still image first, which checks its structure and supplies the size,
  // format, PLTE and tRNS that the frames share.
  std::optional<Image> canvas = decode(bytes, &why);
  if (!canvas) return fail(why);
  std::vector<RawChunk> chunks;
  try {
    chunks = split_chunks(bytes);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  Animation animation;
  animation.default_image = *canvas;
  animation.default_is_frame = false;
  bool have_actl = false, seen_idat = false;
  uint32_t sequence = 0;
  // Runs parallel to animation.frames: streams[k] collects the data of frame k.
  std::vector<std::vector<uint8_t>> streams;  // per frame; empty for the default
  for (const RawChunk& c : chunks) {
    if (c.type == "IDAT") seen_idat = true;
    if (c.type == "acTL") {
      if (seen_idat || have_actl || c.data.size() != 8) return fail("misplaced or bad acTL");
      have_actl = true;
      animation.num_frames = get_u32(&c.data[0]);
      animation.num_plays = get_u32(&c.data[4]);
      continue;
    }
    if (c.type != "fcTL" && c.type != "fdAT") continue;
    if (!have_actl) return fail(c.type + " without acTL");
    // fcTL and fdAT must count up together from 0 without gaps, so a lost, repeated or swapped
    // chunk is caught here.
    if (c.data.size() < 4 || get_u32(&c.data[0]) != sequence)
      return fail("sequence number out of order at " + std::to_string(sequence));
    ++sequence;
    if (c.type == "fcTL") {
      if (c.data.size() != 26) return fail("fcTL of the wrong size");
      // A new fcTL ends the frame before it, which must have data by now. The default frame is
      // exempt, as its pixels are in IDAT.
      if (!streams.empty() && !(streams.size() == 1 && animation.default_is_frame) &&
          streams.back().empty())
        return fail("a frame without data");
      Frame f;
      const uint32_t width = get_u32(&c.data[4]), height = get_u32(&c.data[8]);
      f.x_offset = get_u32(&c.data[12]);
      f.y_offset = get_u32(&c.data[16]);
      f.delay_num = get_u16(&c.data[20]);
      f.delay_den = get_u16(&c.data[22]);
      f.dispose_op = c.data[24];
      f.blend_op = c.data[25];
      if (f.dispose_op > 2 || f.blend_op > 1) return fail("dispose or blend out of range");
      // Adds in 64 bits, so a huge offset can't wrap round and seem to fit. compose relies on
      // frames lying inside the canvas.
      if (width == 0 || height == 0 || uint64_t{f.x_offset} + width > canvas->width ||
          uint64_t{f.y_offset} + height > canvas->height)
        return fail("frame outside the canvas");
      // An fcTL ahead of IDAT makes the default image the first frame, which has to cover the
      // whole canvas.
      if (!seen_idat) {
        if (!animation.frames.empty()) return fail("two fcTL before IDAT");
        if (f.x_offset || f.y_offset || width != canvas->width || height != canvas->height)
          return fail("default frame not the whole canvas");
        animation.default_is_frame = true;
        f.image = *canvas;
      } else {
        f.image = frame_header(*canvas, width, height);
      }
      animation.frames.push_back(std::move(f));
      streams.emplace_back();
    } else {
      if (!seen_idat || animation.frames.empty() ||
          (animation.frames.size() == 1 && animation.default_is_frame))
        return fail("fdAT without its fcTL");
      // Drops the sequence number and joins the rest, as IDAT payloads are joined.
      streams.back().insert(streams.back().end(), c.data.begin() + 4, c.data.end());
    }
  }
  if (!have_actl) return fail("no acTL");
  if (*animation.num_frames != animation.frames.size()) return fail("frame count differs from acTL");
  for (size_t k = 0; k < animation.frames.size(); ++k) {
    if (k == 0 && animation.default_is_frame) continue;
    if (streams[k].empty()) return fail("a frame without data");
    Frame& f = animation.frames[k];
    // Wraps the frame's data as a PNG of its own, with the canvas's format, palette and tRNS, so
    // that decode handles filters, interlacing and errors for frames too.
    std::vector<RawChunk> alone = {{"IHDR", ihdr_data(f.image.width, f.image.height,
                                                      canvas->bit_depth, canvas->colour_type,
                                                      canvas->interlaced ? 1 : 0)}};
    if (!canvas->plte.empty()) alone.push_back({"PLTE", canvas->plte});
    if (canvas->has_trns) alone.push_back({"tRNS", canvas->trns});
    alone.push_back({"IDAT", streams[k]});
    alone.push_back({"IEND", {}});
    std::optional<Image> image = decode(join_chunks(alone), &why);
    if (!image) return fail("frame " + std::to_string(k) + ": " + why);
    f.image = std::move(*image);
  }
  if (error) error->clear();
  return animation;
}

namespace {

// Frame k's pixels as 8-bit RGBA, with the file's PLTE and tRNS.
std::vector<uint8_t> frame_rgba8(const Animation& animation, size_t k) {
  if (k == 0 && animation.default_is_frame) return to_rgba8(animation.default_image);
  Image image = animation.frames[k].image;
  // The palette and tRNS belong to the whole file, so the default image's are used even if the
  // frame carries others.
  image.plte = animation.default_image.plte;
  image.trns = animation.default_image.trns;
  image.has_trns = animation.default_image.has_trns;
  return to_rgba8(image);
}

}  // namespace

// Returns the full canvas as shown at each frame, in RGBA. Each round blends the frame in, saves
// the result and then applies the frame's disposal, which therefore affects only what later frames
// are drawn on. Frames must lie within the canvas, as pixels are written without a bounds check.
std::vector<std::vector<uint8_t>> compose(const Animation& animation) {
  const uint32_t width = animation.default_image.width;
  const uint32_t height = animation.default_image.height;
  std::vector<uint8_t> canvas(4 * size_t{width} * height, 0);
  std::vector<std::vector<uint8_t>> shown;
  for (size_t k = 0; k < animation.frames.size(); ++k) {
    const Frame& f = animation.frames[k];
    const Image& image =
        k == 0 && animation.default_is_frame ? animation.default_image : f.image;
    const std::vector<uint8_t> rgba = frame_rgba8(animation, k);
    // Kept for disposal 2, which puts back what was there before this frame.
    const std::vector<uint8_t> before = canvas;
    for (uint32_t y = 0; y < image.height; ++y) {
      for (uint32_t x = 0; x < image.width; ++x) {
        const uint8_t* s = &rgba[4 * (size_t{y} * image.width + x)];
        uint8_t* d = &canvas[4 * ((size_t{f.y_offset} + y) * width + f.x_offset + x)];
        // blend_op 0 replaces the canvas pixel, alpha included. An opaque source gives the same
        // result when blending; a fully transparent one changes nothing and is skipped below.
        if (f.blend_op == 0 || s[3] == 255) {
          std::copy(s, s + 4, d);
        } else if (s[3] != 0) {
          const double sa = s[3] / 255.0, da = d[3] / 255.0;
          // Above 0 because the source alpha is, so the division below is sound. Example: 200 at
          // alpha 128 over an opaque 100 gives about 150.2, stored as 150, and alpha stays 255.
          const double oa = sa + da * (1 - sa);
          for (int c = 0; c < 3; ++c)
            d[c] = static_cast<uint8_t>((s[c] * sa + d[c] * da * (1 - sa)) / oa + 0.5);
          d[3] = static_cast<uint8_t>(oa * 255 + 0.5);
        }
      }
    }
    shown.push_back(canvas);
    // There is nothing to go back to before the first frame, so restoring is treated as clearing.
    // Only the frame's own rectangle is touched; 0 leaves the canvas as it is.
    const int dispose = k == 0 && f.dispose_op == 2 ? 1 : f.dispose_op;
    for (uint32_t y = 0; dispose != 0 && y < image.height; ++y) {
      const size_t at = 4 * ((size_t{f.y_offset} + y) * width + f.x_offset);
      if (dispose == 1)
        std::fill(canvas.begin() + at, canvas.begin() + at + 4 * size_t{image.width}, 0);
      else
        std::copy(before.begin() + at, before.begin() + at + 4 * size_t{image.width},
                  canvas.begin() + at);
    }
  }
  return shown;
}

std::vector<uint8_t> run_rgba8(const Animation& animation) {
  // The default image comes first even when it isn't a frame. Frames follow at their own size,
  // without offsets or blending, so the parts may differ in length.
  std::vector<uint8_t> run = to_rgba8(animation.default_image);
  for (size_t k = animation.default_is_frame ? 1 : 0; k < animation.frames.size(); ++k)
    append(run, frame_rgba8(animation, k));
  return run;
}

std::vector<uint8_t> read_file(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    throw std::runtime_error("fixture::read_file: cannot open " + path);
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  // fread returns 0 at the end and on an error alike; only ferror tells them apart, and it must be
  // asked before the file is closed. Throwing waits until after fclose so that the handle isn't
  // leaked.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed)
    throw std::runtime_error("fixture::read_file: cannot read " + path);
  return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file)
    throw std::runtime_error("fixture::write_file: cannot create " + path);
  // An empty vector's data() may be null, which fwrite must not get.
  const bool written =
      bytes.empty() ||
      std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result counts too, since buffered bytes may fail only then. A failure can leave a partial file
  // behind.
  if (std::fclose(file) != 0 || !written)
    throw std::runtime_error("fixture::write_file: cannot write " + path);
}

}  // namespace fixture
