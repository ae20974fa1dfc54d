#include "png_fixture.h"

// Placeholder until the fixture codec lands.
namespace fixture {
std::vector<uint8_t> encode(const Image&) { return {}; }
std::optional<Image> decode(const std::vector<uint8_t>&, std::string*) { return std::nullopt; }
std::vector<uint8_t> to_rgba8(const Image&) { return {}; }
std::vector<uint8_t> read_file(const std::string&) { return {}; }
void write_file(const std::string&, const std::vector<uint8_t>&) {}
}  // namespace fixture
