// SPDX-License-Identifier: MIT
#include "tonaq/palette.h"

#include <cstdint>
#include <cstring>

#include "common/status.h"

namespace tq {

namespace {

// The memo's slots. The hash, a multiply by an odd constant, is
// one-to-one: its top bits pick the slot and its low bits, the tag, tell
// the colour apart from every other colour of that slot. So a slot is one
// word, the tag and the epoch above the index, and a lookup reads one word
// of a table small enough for the second-level cache of current x86 cores.
// Emptying the memo moves to a new epoch, which no stored word has; only
// when the epochs run out is the table cleared. Word 0, never written,
// belongs to no epoch, and epoch 0 is never used for a lookup.
constexpr uint32_t kMemoSlots = uint32_t{1} << kMemoBits;
constexpr int kTagBits = 32 - kMemoBits;
constexpr uint32_t kLastEpoch = (uint32_t{1} << (24 - kTagBits)) - 1;
static_assert(kLastEpoch >= 1, "the epoch needs a bit of its own");
static_assert(sizeof(MappingMemo::slots) == kMemoSlots * 4);

constexpr uint32_t hash_of(uint32_t colour) { return colour * 0x9E3779B1u; }

void empty_memo(MappingMemo* memo) {
  if (memo->epoch == kLastEpoch) {
    memset(memo->slots, 0, sizeof memo->slots);
    memo->epoch = 0;
  }
  ++memo->epoch;
}

uint32_t colour_of(const unsigned char* pixel) {
  uint32_t colour;
  memcpy(&colour, pixel, 4);
  return colour;
}

// What a slot holds for a colour of hash h in the memo's epoch, less the
// index: the word's top 24 bits.
uint32_t key_of(const MappingMemo& memo, uint32_t h) {
  return memo.epoch << kTagBits | (h & ((uint32_t{1} << kTagBits) - 1));
}

unsigned char palette_index_of(Palette* palette, const nq::Network& net,
                               uint32_t colour, const unsigned char* pixel) {
  uint32_t h = hash_of(colour);
  uint32_t& slot = palette->memo.slots[h >> kTagBits];
  uint32_t key = key_of(palette->memo, h);
  if (slot >> 8 == key) return static_cast<unsigned char>(slot);
  unsigned char index = keep_invisible(
      *palette,
      static_cast<unsigned char>(palette->remap[nq::search_nearest(
          net, pixel[0], pixel[1], pixel[2], pixel[3])]),
      pixel[3]);
  slot = key << 8 | index;
  return index;
}

}  // namespace

int order_palette(Palette* palette, const unsigned char colormap[256][4],
                  int colours, int verbose, MessageSink* messages,
                  rwpng_info* info) {
  if (verbose) {
    messages->print(
        "  remapping colormap to eliminate opaque tRNS-chunk entries...");
    messages->flush();
  }
  // Translucent colours fill the palette from the bottom, opaque ones from
  // the top, so the tRNS chunk can stop after the last translucent entry.
  int* remap = palette->remap;
  int bot_idx = 0;
  int top_idx = colours - 1;
  empty_memo(&palette->memo);  // remap changes, and with it every answer
  for (int s = 0; s < colours; ++s) {
    if (colormap[s][3] == 255) {
      remap[s] = top_idx--;
    } else {
      remap[s] = bot_idx++;
    }
  }
  if (verbose) {
    messages->print("%d entr%s left\n", bot_idx, bot_idx == 1 ? "y" : "ies");
    messages->flush();
  }
  // Cannot fire: every colour takes one end or the other. Kept with its
  // message and status, which users and scripts may rely on; pinned by
  // OrderPalette.ConsistencyCheckNeverFires.
  if (bot_idx != top_idx + 1) {
    messages->print(
        "  internal logic error: remapped bot_idx = %d, top_idx = %d\n",
        bot_idx, top_idx);
    messages->flush();
    return TONAQ_PALETTE_INCONSISTENT;
  }

  info->num_palette = colours;
  info->num_trans = bot_idx;
  info->sample_depth = 8;
  for (int s = 0; s < colours; ++s) {
    png_color& entry = info->palette[remap[s]];
    entry.red = colormap[s][0];
    entry.green = colormap[s][1];
    entry.blue = colormap[s][2];
    info->trans[remap[s]] = colormap[s][3];
    palette->alpha[remap[s]] = colormap[s][3];
  }
  // Translucent entries come first, so the search is short.
  palette->first_clear_index = -1;
  for (int k = 0; k < info->num_trans && palette->first_clear_index < 0; ++k)
    if (info->trans[k] == 0) palette->first_clear_index = k;
  return 0;
}

unsigned char keep_invisible(const Palette& palette, unsigned char index,
                             unsigned char alpha) {
  // The search weighs the colour of a pixel nobody can see as much as its
  // alpha, so it may pick a faintly visible entry: the colour under alpha 0
  // is whatever an editor left there.
  if (alpha == 0 && palette.first_clear_index >= 0 && palette.alpha[index] != 0)
    return static_cast<unsigned char>(palette.first_clear_index);
  return index;
}

void map_row(Palette* palette, const nq::Network& net,
             const unsigned char* rgba_row, uint32_t width,
             unsigned char* index_row) {
  if (width == 0) return;
  // Runs of one colour are common in art and screenshots: the previous
  // pixel's answer is the cheapest memo of all.
  uint32_t previous = colour_of(rgba_row);
  unsigned char previous_index =
      palette_index_of(palette, net, previous, rgba_row);
  index_row[0] = previous_index;
  for (uint32_t x = 1; x < width; ++x) {
    const unsigned char* pixel = rgba_row + 4 * static_cast<size_t>(x);
    uint32_t colour = colour_of(pixel);
    if (colour != previous) {
      previous = colour;
      previous_index = palette_index_of(palette, net, colour, pixel);
    }
    index_row[x] = previous_index;
  }
}

}  // namespace tq
