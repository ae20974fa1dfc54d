#include "tonaq/palette.h"

#include <cstdio>

#include "neuquant32/neuquant32.h"
#include "tonaq/run.h"

namespace tq {

int remap[256];

int order_palette(const unsigned char colormap[256][4], int colours,
                  int verbose, rwpng_info* info) {
  if (verbose) {
    fprintf(stderr,
            "  remapping colormap to eliminate opaque tRNS-chunk entries...");
    fflush(stderr);
  }
  // Translucent colours fill the palette from the bottom, opaque ones from
  // the top, so the tRNS chunk can stop after the last translucent entry.
  int bot_idx = 0;
  int top_idx = colours - 1;
  for (int s = 0; s < colours; ++s) {
    if (colormap[s][3] == 255) {
      remap[s] = top_idx--;
    } else {
      remap[s] = bot_idx++;
    }
  }
  if (verbose) {
    fprintf(stderr, "%d entr%s left\n", bot_idx, bot_idx == 1 ? "y" : "ies");
    fflush(stderr);
  }
  // Cannot fire: every colour takes one end or the other. Kept with its
  // message and status, which users and scripts may rely on; pinned by
  // OrderPalette.ConsistencyCheckNeverFires.
  if (bot_idx != top_idx + 1) {
    fprintf(stderr,
            "  internal logic error: remapped bot_idx = %d, top_idx = %d\n",
            bot_idx, top_idx);
    fflush(stderr);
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
  }
  return 0;
}

void map_row(const unsigned char* rgba_row, uint32_t width,
             unsigned char* index_row) {
  for (uint32_t x = 0; x < width; ++x) {
    const unsigned char* pixel = rgba_row + 4 * static_cast<size_t>(x);
    int nearest = nq::search_nearest(pixel[0], pixel[1], pixel[2], pixel[3]);
    index_row[x] = static_cast<unsigned char>(remap[nearest]);
  }
}

}  // namespace tq
