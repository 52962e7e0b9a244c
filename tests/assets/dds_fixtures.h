// DDS textures built in the tests: a header with the given pixel format and the data after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velbrook::assets::testing_support {

inline void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

struct DdsSpec {
  std::uint32_t width = 4;
  std::uint32_t height = 4;
  std::uint32_t flags = 0x4;  // pixel format flags
  std::string_view fourcc = "DXT1";
  std::uint32_t bits = 0;
  std::uint32_t masks[4] = {};  // red (or luminance), green, blue, alpha
  std::uint32_t header_size = 124;
  std::uint32_t pixel_format_size = 32;
};

inline std::string dds(const DdsSpec& spec, std::string_view data) {
  std::string bytes(128, '\0');
  bytes.replace(0, 4, "DDS ");
  put_u32(bytes, 4, spec.header_size);
  put_u32(bytes, 8, 0x1007);
  put_u32(bytes, 12, spec.height);
  put_u32(bytes, 16, spec.width);
  put_u32(bytes, 76, spec.pixel_format_size);
  put_u32(bytes, 80, spec.flags);
  bytes.replace(84, spec.fourcc.size(), spec.fourcc);
  put_u32(bytes, 88, spec.bits);
  for (int i = 0; i < 4; ++i) put_u32(bytes, 92 + 4 * i, spec.masks[i]);
  return bytes + std::string(data);
}

// A DXT1 block of one 5:6:5 colour (every index 0), repeated count times.
inline std::string dxt1_solid(std::uint16_t colour, std::size_t count = 1) {
  std::string block(8, '\0');
  block[0] = static_cast<char>(colour & 0xFF);
  block[1] = static_cast<char>(colour >> 8);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += block;
  return out;
}

// A 4x4 DXT1 texture of one colour: red 0xF800, green 0x07E0, blue 0x001F.
inline std::string solid_dxt1(std::uint16_t colour, std::uint32_t side = 4) {
  std::size_t blocks = std::size_t{(side + 3) / 4} * ((side + 3) / 4);
  DdsSpec spec;
  spec.width = spec.height = side;
  return dds(spec, dxt1_solid(colour, blocks));
}

// An uncompressed 32-bit texture (B, G, R, A bytes per pixel) of one colour.
inline std::string solid_bgra(std::uint32_t width, std::uint32_t height, unsigned char r,
                              unsigned char g, unsigned char b, unsigned char a) {
  DdsSpec spec;
  spec.width = width;
  spec.height = height;
  spec.flags = 0x41;
  spec.fourcc = "";
  spec.bits = 32;
  spec.masks[0] = 0x00FF0000;
  spec.masks[1] = 0x0000FF00;
  spec.masks[2] = 0x000000FF;
  spec.masks[3] = 0xFF000000;
  std::string data;
  for (std::uint32_t i = 0; i < width * height; ++i) {
    data.push_back(static_cast<char>(b));
    data.push_back(static_cast<char>(g));
    data.push_back(static_cast<char>(r));
    data.push_back(static_cast<char>(a));
  }
  return dds(spec, data);
}

}  // namespace velbrook::assets::testing_support
