// SPDX-License-Identifier: MIT
// Images with few colours, kept exactly instead of quantized.
//
// An image with no more distinct RGBA values than the palette may hold needs
// no network: its own colours are the palette and every pixel maps to the
// entry of its own colour, so the output decodes to the input's pixels.
// find counts the distinct values and gives up as soon as there are more
// than the limit, so a photograph costs a few thousand pixels and an image
// of 256 colours one pass. The table is fixed in size and lives in an
// exact_colours::Table, one per context; nothing is allocated.
#ifndef TONAQ_TONAQ_EXACT_COLOURS_H_
#define TONAQ_TONAQ_EXACT_COLOURS_H_

#include <cstdint>

namespace tq::exact_colours {

// The hash table's size and the slot where a colour's search starts: the
// pixel's four bytes as they lie in memory are the key. For the tests.
constexpr unsigned kTableBits = 10;
constexpr unsigned kTableSlots = 1u << kTableBits;
unsigned home_slot(uint32_t key);

// The colours of the last find, by open addressing with linear probing.
// All zero (as in a new context) is a table not yet filled.
struct Table {
  struct Slot {
    uint32_t key;   // the pixel's four bytes, as they lie in memory
    int16_t entry;  // colormap entry of the colour; -1: the slot is free
  };
  Slot slots[kTableSlots] = {};
  uint64_t examined = 0;  // pixels the last find looked at
};

// Looks at `pixel_count` RGBA pixels (4 bytes each) for at most `limit`
// distinct values (limit 1 to 256). Returns their number, 1 to limit, or 0
// when there are more (or no pixels); the rest of this module needs a
// non-zero result. On success `colormap` entries 0 .. result - 1 hold the
// colours laid out for order_palette, which numbers translucent entries
// upwards and opaque ones downwards: the translucent colours in order of
// first appearance, then the opaque ones in reverse order of first
// appearance. The palette then lists both groups in order of first
// appearance, translucent first.
// The colours are kept in `table` for map_row.
int find(Table* table, const unsigned char* pixels, uint64_t pixel_count,
         int limit, unsigned char colormap[256][4]);

// Number of pixels the last find looked at before it stopped: all of them
// when it succeeded. For the benchmark and the tests.
inline uint64_t pixels_examined(const Table& table) { return table.examined; }

// index_row[x] = remap[colormap entry of pixel x's colour] for x < width,
// after a successful find on `table` over an image holding these pixels.
void map_row(const Table& table, const unsigned char* rgba_row, uint32_t width,
             const int remap[256], unsigned char* index_row);

}  // namespace tq::exact_colours

#endif  // TONAQ_TONAQ_EXACT_COLOURS_H_
