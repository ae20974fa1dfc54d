// SPDX-License-Identifier: MIT
// Generated benchmark inputs: for each size in megapixels, an RGBA gradient
// with soft alpha, flat-colour art, the same kind of art drawn anti-aliased
// like a screenshot (more than 256 colours, from the blended edges) and RGBA
// noise, as DIR/{gradient,flat,antialiased,noise}-<MP>mp.png (square,
// rounded to whole pixels).
//
//   make_images DIR MEGAPIXELS...
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_png.h"

namespace {

uint32_t next(uint32_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  return *state;
}

unsigned char clamp(double v) {
  return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
}

void gradient(BenchImage* image, uint32_t* random) {
  for (uint32_t y = 0; y < image->height; ++y) {
    for (uint32_t x = 0; x < image->width; ++x) {
      double u = double(x) / image->width, v = double(y) / image->height;
      unsigned char* p = image->pixels + (size_t{image->width} * y + x) * 4;
      int noise = static_cast<int>(next(random) % 9) - 4;
      p[0] = clamp(255 * u + noise);
      p[1] = clamp(255 * v * (1 - u) + 40 * std::sin(9 * u) + noise);
      p[2] = clamp(255 * (1 - v) + noise);
      double r = std::hypot(u - 0.5, v - 0.5);
      p[3] = clamp(255 * (1.2 - 1.6 * r));  // opaque middle, soft edges
    }
  }
}

// Squares and discs of eight colours, one of them half transparent and one
// clear, laid over each other; later shapes cover earlier ones.
struct Shape {
  double cx, cy, r;
  int colour;
};
const unsigned char kInks[][4] = {
    {250, 250, 245, 255}, {30, 60, 140, 255}, {220, 40, 40, 255},
    {250, 200, 40, 255},  {20, 20, 20, 255},  {60, 170, 80, 255},
    {120, 120, 120, 128}, {0, 0, 0, 0}};
constexpr int kShapes = 24;

void make_shapes(Shape shapes[kShapes], uint32_t* random) {
  for (int i = 0; i < kShapes; ++i) {
    Shape& s = shapes[i];
    s.cx = next(random) % 1000 / 1000.0;
    s.cy = next(random) % 1000 / 1000.0;
    s.r = 0.05 + next(random) % 200 / 1000.0;
    s.colour = static_cast<int>(next(random) % 8);
  }
}

// Signed distance from (u, v) to the edge of `s`, negative inside.
double edge_distance(const Shape& s, double u, double v) {
  bool square = s.colour % 2 == 0;
  double d = square ? std::fmax(std::fabs(u - s.cx), std::fabs(v - s.cy))
                    : std::hypot(u - s.cx, v - s.cy);
  return d - s.r;
}

void flat(BenchImage* image, uint32_t* random) {
  Shape shapes[kShapes];
  make_shapes(shapes, random);
  for (uint32_t y = 0; y < image->height; ++y) {
    for (uint32_t x = 0; x < image->width; ++x) {
      double u = double(x) / image->width, v = double(y) / image->height;
      int colour = 0;
      for (const Shape& s : shapes)
        if (edge_distance(s, u, v) < 0) colour = s.colour;
      unsigned char* p = image->pixels + (size_t{image->width} * y + x) * 4;
      for (int c = 0; c < 4; ++c) p[c] = kInks[colour][c];
    }
  }
}

// The shapes of `flat`, each edge pixel covered in 8 x 8 subpixels and its
// inks blended by coverage, as a renderer with anti-aliasing draws them.
void antialiased(BenchImage* image, uint32_t* random) {
  Shape shapes[kShapes];
  make_shapes(shapes, random);
  const double pixel = 1.0 / image->width;
  for (uint32_t y = 0; y < image->height; ++y) {
    for (uint32_t x = 0; x < image->width; ++x) {
      double u = (x + 0.5) * pixel, v = (y + 0.5) * pixel;
      double sum[4];
      for (int c = 0; c < 4; ++c) sum[c] = kInks[0][c];
      for (const Shape& s : shapes) {
        double d = edge_distance(s, u, v);
        if (d > pixel) continue;  // wholly outside
        double cover = 1;
        if (d > -pixel) {
          int inside = 0;
          for (int sy = 0; sy < 8; ++sy)
            for (int sx = 0; sx < 8; ++sx)
              inside += edge_distance(s, u + (sx - 3.5) * pixel / 8,
                                      v + (sy - 3.5) * pixel / 8) < 0;
          cover = inside / 64.0;
        }
        for (int c = 0; c < 4; ++c)
          sum[c] = sum[c] * (1 - cover) + kInks[s.colour][c] * cover;
      }
      unsigned char* p = image->pixels + (size_t{image->width} * y + x) * 4;
      for (int c = 0; c < 4; ++c) p[c] = clamp(sum[c] + 0.5);
    }
  }
}

void noise(BenchImage* image, uint32_t* random) {
  size_t bytes = size_t{image->width} * image->height * 4;
  for (size_t i = 0; i < bytes; ++i)
    image->pixels[i] = static_cast<unsigned char>(next(random) >> 7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: make_images DIR MEGAPIXELS...\n");
    return 2;
  }
  for (int a = 2; a < argc; ++a) {
    double megapixels = atof(argv[a]);
    uint32_t side = static_cast<uint32_t>(std::lround(std::sqrt(megapixels * 1048576)));
    if (side == 0) continue;
    BenchImage image;
    image.width = image.height = side;
    image.channels = 4;
    image.pixels = static_cast<unsigned char*>(malloc(size_t{side} * side * 4));
    if (!image.pixels) return 1;
    struct {
      const char* name;
      void (*draw)(BenchImage*, uint32_t*);
    } kinds[] = {{"gradient", gradient}, {"flat", flat},
                 {"antialiased", antialiased}, {"noise", noise}};
    for (const auto& kind : kinds) {
      uint32_t random = 2463534242u;
      kind.draw(&image, &random);
      std::string path = std::string(argv[1]) + "/" + kind.name + "-" + argv[a] + "mp.png";
      if (!bench_write_rgba(path.c_str(), image)) return 1;
      printf("%s\n", path.c_str());
    }
    bench_free(&image);
  }
  return 0;
}
