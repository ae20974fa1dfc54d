// SPDX-License-Identifier: MIT
#include "tonaq/exact_colours.h"

#include <cstring>

namespace tq::exact_colours {
namespace {

// Open addressing with linear probing. Four times the largest palette keeps
// the table at most a quarter full, so a lookup rarely looks past its home
// slot; the search stops before a 257th colour is stored.
static_assert(kTableSlots >= 4 * 256 && (kTableSlots & (kTableSlots - 1)) == 0);

using Slot = Table::Slot;

uint32_t key_of(const unsigned char* pixel) {
  uint32_t key;
  memcpy(&key, pixel, 4);
  return key;
}

// The slot holding `key`, or the free slot where it belongs.
unsigned probe(const Table& table, uint32_t key) {
  unsigned i = home_slot(key);
  while (table.slots[i].entry >= 0 && table.slots[i].key != key)
    i = (i + 1) % kTableSlots;
  return i;
}

}  // namespace

unsigned home_slot(uint32_t key) {
  // A multiply alone leaves regular palettes (ramps, one channel stepping
  // with another) clustered in a few runs of slots; the second round
  // spreads them.
  key *= 2654435761u;
  key ^= key >> 15;
  key *= 2246822519u;
  return key >> (32 - kTableBits);
}

int find(Table* table, const unsigned char* pixels, uint64_t pixel_count,
         int limit, unsigned char colormap[256][4]) {
  for (Slot& s : table->slots) s.entry = -1;
  if (limit > 256) limit = 256;

  // Distinct colours in order of first appearance. Runs of one colour are
  // common in the images that pass (flat areas), so a repeat of the last
  // pixel costs no lookup.
  uint32_t first_seen[256];
  int count = 0;
  uint32_t last = 0;
  bool have_last = false;
  for (uint64_t i = 0; i < pixel_count; ++i) {
    uint32_t key = key_of(pixels + 4 * i);
    if (have_last && key == last) continue;
    last = key;
    have_last = true;
    Slot* s = &table->slots[probe(*table, key)];
    if (s->entry >= 0) continue;
    if (count >= limit) {
      table->examined = i + 1;
      return 0;
    }
    s->key = key;
    s->entry = static_cast<int16_t>(count);
    first_seen[count++] = key;
  }
  table->examined = pixel_count;
  if (count == 0) return 0;

  // order_palette fills translucent entries from the bottom in entry order
  // and opaque ones from the top, so the opaque colours go in backwards to
  // come out in order of first appearance.
  int next_translucent = 0;
  int next_opaque = count - 1;
  for (int k = 0; k < count; ++k) {
    unsigned char colour[4];
    memcpy(colour, &first_seen[k], 4);
    int entry = colour[3] == 255 ? next_opaque-- : next_translucent++;
    memcpy(colormap[entry], colour, 4);
    table->slots[probe(*table, first_seen[k])].entry =
        static_cast<int16_t>(entry);
  }
  return count;
}

void map_row(const Table& table, const unsigned char* rgba_row, uint32_t width,
             const int remap[256], unsigned char* index_row) {
  uint32_t last = 0;
  unsigned char last_index = 0;
  bool have_last = false;
  for (uint32_t x = 0; x < width; ++x) {
    uint32_t key = key_of(rgba_row + 4 * static_cast<size_t>(x));
    if (!have_last || key != last) {
      int entry = table.slots[probe(table, key)].entry;
      // A colour the search never saw cannot occur; entry 0 keeps the index
      // inside the palette should it ever.
      last_index = static_cast<unsigned char>(remap[entry < 0 ? 0 : entry]);
      last = key;
      have_last = true;
    }
    index_row[x] = last_index;
  }
}

}  // namespace tq::exact_colours
