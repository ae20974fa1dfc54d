// SPDX-License-Identifier: MIT
// Draws the bundled sample image: an opaque card of smooth gradients with a
// soft translucent shadow and a translucent bubble on a fully transparent
// border, so that a quantized copy shows how translucency survives.
//   make_sample OUT.png
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "png_fixture.h"

namespace {

constexpr int kWidth = 128;
constexpr int kHeight = 96;

struct Colour {
  float r, g, b, a;  // straight alpha, all 0..1
};

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// 0 at edge0 and below, 1 at edge1 and beyond, smooth in between.
float smoothstep(float edge0, float edge1, float v) {
  const float t = clamp01((v - edge0) / (edge1 - edge0));
  return t * t * (3 - 2 * t);
}

Colour mix(Colour a, Colour b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
          a.a + (b.a - a.a) * t};
}

// `top` composited over `bottom`.
Colour over(Colour top, Colour bottom) {
  const float a = top.a + bottom.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto channel = [&](float t, float b) {
    return (t * top.a + b * bottom.a * (1 - top.a)) / a;
  };
  return {channel(top.r, bottom.r), channel(top.g, bottom.g),
          channel(top.b, bottom.b), a};
}

// Signed distance from (x, y) to a rounded rectangle; negative inside.
float rounded_rect(float x, float y, float left, float top, float right,
                   float bottom, float radius) {
  const float cx = (left + right) / 2, cy = (top + bottom) / 2;
  const float qx = std::abs(x - cx) - ((right - left) / 2 - radius);
  const float qy = std::abs(y - cy) - ((bottom - top) / 2 - radius);
  const float outside =
      std::sqrt(std::max(qx, 0.0f) * std::max(qx, 0.0f) +
                std::max(qy, 0.0f) * std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

float card_distance(float x, float y) {
  return rounded_rect(x, y, 8, 7, 100, 77, 11);
}

// Fully saturated colour at hue h in 0..1.
Colour hue(float h) {
  auto ramp = [&](float offset) {
    const float d = std::abs(std::fmod(h * 6 + offset, 6.0f) - 3);
    return clamp01(d - 1);
  };
  return {ramp(0), ramp(4), ramp(2), 1};
}

// The card's opaque picture: an evening sky, a sun and a rainbow band.
Colour card_picture(float x, float y) {
  const Colour sky_top = {0.10f, 0.16f, 0.45f, 1};
  const Colour sky_low = {0.98f, 0.62f, 0.42f, 1};
  Colour c = mix(sky_top, sky_low, smoothstep(7, 62, y));
  // A gentle sideways tint so that no row is a single colour.
  c = mix(c, {0.55f, 0.25f, 0.60f, 1}, 0.25f * clamp01((x - 8) / 92));

  const float sun = std::hypot(x - 34, y - 33);
  const Colour sun_colour =
      mix({1.0f, 0.97f, 0.70f, 1}, {1.0f, 0.62f, 0.12f, 1}, clamp01(sun / 14));
  c = mix(c, sun_colour, 1 - smoothstep(13, 14.5f, sun));
  // Its glow fades into the sky.
  c = mix(c, {1.0f, 0.85f, 0.45f, 1}, 0.35f * (1 - smoothstep(14, 30, sun)));

  const float band = 1 - smoothstep(5, 6.5f, std::abs(y - 63));
  c = mix(c, hue(clamp01((x - 8) / 92) * 0.85f), band);
  return c;
}

Colour pixel(int px, int py) {
  const float x = px + 0.5f, y = py + 0.5f;
  Colour c = {0, 0, 0, 0};

  // A soft shadow below and right of the card, fading out over 7 pixels.
  const float shadow = card_distance(x - 5, y - 6);
  c = over({0.08f, 0.09f, 0.18f, 0.45f * (1 - smoothstep(-3, 7, shadow))}, c);

  // The card itself, with an antialiased edge.
  const float card = 1 - smoothstep(-0.5f, 0.5f, card_distance(x, y));
  if (card > 0) {
    Colour picture = card_picture(x, y);
    picture.a = card;
    c = over(picture, c);
  }

  // A glass bubble over the card's corner: thin in the middle, denser at
  // the rim, with a soft outer edge; a small highlight near the top.
  const float d = std::hypot(x - 100, y - 68);
  const float rim = smoothstep(4, 19, d);
  const float bubble_alpha =
      (0.25f + 0.5f * rim * rim) * (1 - smoothstep(18, 21, d));
  c = over({0.85f, 0.20f, 0.62f, bubble_alpha}, c);
  const float shine = 1 - smoothstep(0, 4.5f, std::hypot(x - 93, y - 60));
  c = over({1, 1, 1, 0.7f * shine}, c);
  return c;
}

uint16_t to_byte(float v) {
  return static_cast<uint16_t>(std::lround(clamp01(v) * 255));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample OUT.png\n");
    return 1;
  }
  const fixture::Image image = fixture::make_image(
      {kWidth, kHeight}, [](uint32_t x, uint32_t y) {
        const Colour c = pixel(static_cast<int>(x), static_cast<int>(y));
        // Fully transparent pixels carry no colour.
        const bool clear = to_byte(c.a) == 0;
        return fixture::Pixel{static_cast<uint16_t>(clear ? 0 : to_byte(c.r)),
                              static_cast<uint16_t>(clear ? 0 : to_byte(c.g)),
                              static_cast<uint16_t>(clear ? 0 : to_byte(c.b)),
                              to_byte(c.a)};
      });
  try {
    fixture::write_file(argv[1], fixture::encode(image));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
