// Generated benchmark inputs: for each size in megapixels, an RGBA gradient
// with soft alpha, flat-colour art and RGBA noise, as
// DIR/{gradient,flat,noise}-<MP>mp.png (square, rounded to whole pixels).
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

void flat(BenchImage* image, uint32_t* random) {
  static const unsigned char colours[][4] = {
      {250, 250, 245, 255}, {30, 60, 140, 255}, {220, 40, 40, 255},
      {250, 200, 40, 255},  {20, 20, 20, 255},  {60, 170, 80, 255},
      {120, 120, 120, 128}, {0, 0, 0, 0}};
  struct Shape {
    double cx, cy, r;
    int colour;
  } shapes[24];
  for (Shape& s : shapes) {
    s.cx = next(random) % 1000 / 1000.0;
    s.cy = next(random) % 1000 / 1000.0;
    s.r = 0.05 + next(random) % 200 / 1000.0;
    s.colour = static_cast<int>(next(random) % 8);
  }
  for (uint32_t y = 0; y < image->height; ++y) {
    for (uint32_t x = 0; x < image->width; ++x) {
      double u = double(x) / image->width, v = double(y) / image->height;
      int colour = 0;
      for (const Shape& s : shapes) {
        bool square = s.colour % 2 == 0;
        double d = square ? std::fmax(std::fabs(u - s.cx), std::fabs(v - s.cy))
                          : std::hypot(u - s.cx, v - s.cy);
        if (d < s.r) colour = s.colour;
      }
      unsigned char* p = image->pixels + (size_t{image->width} * y + x) * 4;
      for (int c = 0; c < 4; ++c) p[c] = colours[colour][c];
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
    } kinds[] = {{"gradient", gradient}, {"flat", flat}, {"noise", noise}};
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
