// SPDX-License-Identifier: MIT
// Runs one fuzz target's entry point over a seed set made here and over
// every input kept from earlier fuzzing runs, in a plain build, so that
// each test run replays them. A target reports a fault by aborting (or
// through the sanitizers), which fails this program.
//
//   NAME_replay [DIR...]           replay the seeds and every file in DIR
//   NAME_replay --write-seeds DIR  write the seeds to DIR, for a fuzzer
//
// TONAQ_FUZZ_OPTION_BYTES is the number of option bytes the target reads
// ahead of the PNG.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "png_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// A seed PNG and what it is, for the replay's log.
struct Seed {
  std::string name;
  Bytes png;
};

// PNGs of every colour type, several depths, interlaced or not, with and
// without tRNS and gAMA, one with more colours than a palette holds, one
// with every colour-space chunk, and a few damaged ones: a start for the
// fuzzer, and cases the replay covers.
std::vector<Seed> png_seeds() {
  std::vector<Seed> seeds;
  auto add = [&](const std::string& name, fixture::Image image) {
    seeds.push_back({name, fixture::encode(image)});
  };
  add("RGBA 7x5", fixture::test_picture({7, 5}));
  add("RGBA interlaced, more than 256 colours",
      fixture::noise_image({32, 32, 6, true}, 7));
  add("grey 1-bit", fixture::noise_image({9, 3, 0, false, 1}, 1));
  add("grey 2-bit interlaced", fixture::noise_image({5, 6, 0, true, 2}, 2));
  fixture::Image grey = fixture::noise_image({8, 4, 0, false, 4}, 3);
  add("grey 4-bit with a colour key",
      fixture::with_trns(grey, {0, uint8_t(grey.samples[0])}));
  add("grey and alpha 16-bit", fixture::noise_image({6, 6, 4, false, 16}, 4));
  fixture::Image rgb = fixture::noise_image({4, 4, 2, false, 16}, 5);
  Bytes key;  // the first pixel's colour, so that it turns transparent
  for (int c = 0; c < 3; ++c) {
    key.push_back(uint8_t(rgb.samples[c] >> 8));
    key.push_back(uint8_t(rgb.samples[c]));
  }
  add("RGB 16-bit with a colour key", fixture::with_trns(rgb, key));
  fixture::Image gamma_rgb = fixture::noise_image({10, 3, 2}, 6);
  gamma_rgb.gama = 45455;
  add("RGB with gAMA", gamma_rgb);
  fixture::Image palette = fixture::noise_image({11, 7, 3, true, 4}, 8);
  for (uint16_t& index : palette.samples) index %= 12;
  for (int i = 0; i < 12; ++i)
    palette.plte.insert(
        palette.plte.end(),
        {uint8_t(i * 20), uint8_t(255 - i * 20), uint8_t(i * 7)});
  add("palette 4-bit interlaced with tRNS",
      fixture::with_trns(palette, {0, 128, 255, 64}));
  add("RGBA 1x1", fixture::noise_image({1, 1}, 9));
  // Animations: the default image as frame 0, and hidden, with frames
  // smaller than the canvas.
  for (bool default_is_frame : {true, false}) {
    fixture::Animation animation;
    animation.default_image =
        fixture::noise_image({6, 5, 6, default_is_frame}, 10);
    animation.default_is_frame = default_is_frame;
    if (default_is_frame) animation.frames.push_back(fixture::Frame{});
    for (uint32_t k = 1; k < 3; ++k) {
      fixture::Frame frame;
      frame.x_offset = k;
      frame.dispose_op = static_cast<uint8_t>(k);
      frame.blend_op = 1;
      frame.image = fixture::noise_image({4, 3, 6, default_is_frame}, 10 + k);
      animation.frames.push_back(frame);
    }
    seeds.push_back(
        {default_is_frame
             ? "interlaced animation, its first frame the default image"
             : "animation with a hidden default image",
         fixture::encode_animation(animation)});
  }
  // Every colour chunk the output carries, and a second profile.
  Bytes colour;
  auto append = [&](const Bytes& b) {
    colour.insert(colour.end(), b.begin(), b.end());
  };
  Bytes iccp = {'p', 0, 0};
  append(fixture::chunk("sRGB", {0}));
  append(fixture::chunk("cICP", {12, 13, 0, 1}));
  append(fixture::chunk("cLLI", Bytes(8, 1)));
  append(fixture::chunk("mDCV", Bytes(24, 2)));
  Bytes chrm;
  for (uint32_t v :
       {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
    for (int shift = 24; shift >= 0; shift -= 8)
      chrm.push_back(uint8_t(v >> shift));
  append(fixture::chunk("cHRM", chrm));
  Bytes deflated =
      fixture::zlib_compress(fixture::icc_profile(20000, 20000), 9);
  iccp.insert(iccp.end(), deflated.begin(), deflated.end());
  append(fixture::chunk("iCCP", iccp));
  append(fixture::chunk("iCCP", iccp));
  seeds.push_back(
      {"every colour chunk and a second profile",
       fixture::insert_chunks(fixture::encode(fixture::test_picture({6, 6})),
                              "IDAT", colour)});

  Bytes whole = seeds.front().png;
  seeds.push_back({"the first, cut in half",
                   Bytes(whole.begin(), whole.begin() + whole.size() / 2)});
  Bytes bad_crc = whole;
  bad_crc[bad_crc.size() - 20] ^= 0x40;  // inside the last IDAT
  seeds.push_back({"the first, a bad CRC in its IDAT", bad_crc});
  seeds.push_back(
      {"a signature alone", Bytes(whole.begin(), whole.begin() + 8)});
  const char* not_png = "GIF89a not a PNG";
  seeds.push_back({"not a PNG", Bytes(not_png, not_png + strlen(not_png))});
  return seeds;
}

// The seeds as the target takes them: each PNG once with a setting of its
// own and the first with every setting. The first option byte is the
// palette size for run_fuzz and, by its lowest bit, the CRC repair for
// png_io_fuzz; run_fuzz's second is the sample factor and, by its top bit,
// the CRC repair.
struct Input {
  std::string name;  // the seed's, and its option bytes
  Bytes bytes;
};

std::vector<Input> seeds() {
  std::vector<Seed> pngs = png_seeds();
  const size_t option_bytes = TONAQ_FUZZ_OPTION_BYTES;
  const Bytes settings[] = {{255, 2}, {0, 0x80}, {15, 29}, {62, 0x89}, {1, 4}};
  std::vector<Input> inputs;
  for (size_t i = 0; i < pngs.size(); ++i) {
    const size_t first = i == 0 ? 0 : i % std::size(settings);
    const size_t last = i == 0 ? std::size(settings) : first + 1;
    for (size_t s = first; s < last; ++s) {
      Bytes input(settings[s].begin(), settings[s].begin() + option_bytes);
      std::string name = pngs[i].name + ", options";
      for (uint8_t option : input) {
        name += ' ';
        name += std::to_string(option);
      }
      input.insert(input.end(), pngs[i].png.begin(), pngs[i].png.end());
      inputs.push_back({name, input});
    }
  }
  return inputs;
}

int write_seeds(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::vector<Input> inputs = seeds();
  for (size_t i = 0; i < inputs.size(); ++i) {
    char name[32];
    snprintf(name, sizeof name, "/seed-%02zu", i);
    fixture::write_file(dir + name, inputs[i].bytes);
  }
  printf("wrote %zu seeds to %s\n", inputs.size(), dir.c_str());
  return 0;
}

void replay(const Bytes& input) {
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0)
    return write_seeds(argv[2]);
  size_t count = 0;
  for (const Input& input : seeds()) {
    printf("replaying seed %zu: %s\n", count, input.name.c_str());
    fflush(stdout);  // names the input if it aborts
    replay(input.bytes);
    ++count;
  }
  for (int i = 1; i < argc; ++i) {
    std::error_code absent;  // no input kept yet: nothing to replay
    for (const auto& entry : std::filesystem::directory_iterator(argv[i], absent)) {
      if (!entry.is_regular_file()) continue;
      printf("replaying %s\n", entry.path().c_str());
      fflush(stdout);  // names the input if it aborts
      replay(fixture::read_file(entry.path()));
      ++count;
    }
  }
  printf("replayed %zu inputs\n", count);
  return 0;
}
