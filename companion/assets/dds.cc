/*
 * Turns the bytes of a DDS file into an Image, or into just its pixel format. Both entry points
 * start with read_header, whose length check is what lets later code read header fields and cut
 * off the first 128 bytes without testing again. decode_dds then bounds the sides and picks the
 * block decoder or the mask decoder from the format flags. Each decoder works out how many data
 * bytes it needs and has payload confirm them before it allocates pixels.
 */
#include "companion/assets/dds.h"

#include <squish.h>

#include <algorithm>
#include <bit>

#include "companion/common/unicode.h"

namespace velbrook::assets {

namespace {

// Four magic bytes and the 124-byte header. Pixel data starts here.
constexpr std::size_t HEADER_BYTES = 128;
constexpr std::uint32_t FLAG_ALPHA_PIXELS = 0x1;
constexpr std::uint32_t FLAG_FOURCC = 0x4;
constexpr std::uint32_t FLAG_RGB = 0x40;
constexpr std::uint32_t FLAG_LUMINANCE = 0x20000;

// Assembles a little-endian value from the highest byte down, whatever the host's byte order: 7C
// 00 00 00 gives 124. The caller must make sure that offset + 3 lies inside raw.
std::uint32_t u32_at(std::string_view raw, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(raw[offset + i]);
  return value;
}

struct Header {
  DdsFormat format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t masks[4] = {};  // red, green, blue, alpha
};

// Offsets count from the start of the file, magic included. Width and height are taken as they
// stand; decode_dds is what limits them.
Header read_header(std::string_view raw) {
  if (raw.size() < HEADER_BYTES || raw.substr(0, 4) != "DDS ")
    throw ImageError("invalid DDS magic or truncated header");
  std::uint32_t header_size = u32_at(raw, 4);
  std::uint32_t pixel_format_size = u32_at(raw, 76);
  if (header_size != 124 || pixel_format_size != 32)
    throw ImageError("invalid DDS header sizes header=" + std::to_string(header_size) +
                     " pixel_format=" + std::to_string(pixel_format_size));
  Header header;
  header.height = u32_at(raw, 12);
  header.width = u32_at(raw, 16);
  DdsFormat& format = header.format;
  format.pixel_format_flags = u32_at(raw, 80);
  format.bit_depth = u32_at(raw, 88);
  format.fourcc = "NONE";
  if (format.pixel_format_flags & FLAG_FOURCC) {
    std::string_view code = raw.substr(84, 4);
    while (!code.empty() && code.back() == '\0') code.remove_suffix(1);
    std::string text;
    for (char c : code) {
      // A byte outside ASCII becomes the replacement character, so the code can go into messages
      // as valid UTF-8.
      if (static_cast<unsigned char>(c) < 0x80)
        text.push_back(c);
      else
        unicode::append_utf8(text, unicode::REPLACEMENT);
    }
    // Four zero bytes leave the text empty, and the name stays NONE even though the FourCC flag is
    // set.
    if (!text.empty()) format.fourcc = text;
  }
  format.uncompressed = !(format.pixel_format_flags & FLAG_FOURCC) &&
                        (format.pixel_format_flags & FLAG_RGB) && format.bit_depth > 0;
  for (int i = 0; i < 4; ++i) header.masks[i] = u32_at(raw, 92 + 4 * i);
  return header;
}

// The data after the header, checked to hold at least need bytes.
std::string_view payload(std::string_view raw, std::uint64_t need) {
  std::string_view data = raw.substr(HEADER_BYTES);
  // Extra bytes are accepted, since smaller mipmap levels may follow the top-level picture.
  if (data.size() < need)
    throw ImageError("DDS data is truncated: " + std::to_string(data.size()) +
                     " bytes where the header needs " + std::to_string(need));
  return data;
}

// BC4 and BC5 channel blocks have the layout of a DXT5 alpha block, which is how libsquish
// (whose own BC4/BC5 path only compresses) decodes them here: each 8-byte channel block goes in
// front of an unused colour block and comes back as the alpha of the 4x4 pixels.
void decode_channel_blocks(const Header& header, std::string_view data, std::size_t channels,
                           std::string& pixels) {
  // Rounds up to whole 4x4 blocks: a width of 5 gives (5 + 3) / 4 = 2 blocks across.
  const std::uint32_t across = (header.width + 3) / 4;
  const std::uint32_t down = (header.height + 3) / 4;
  char block[16] = {};
  squish::u8 rgba[64];
  for (std::uint32_t by = 0; by < down; ++by)
    for (std::uint32_t bx = 0; bx < across; ++bx)
      for (std::size_t channel = 0; channel < channels; ++channel) {
        // Blocks run row by row, with a pixel block's channels side by side. With 2 blocks across
        // and 2 channels, channel 1 of block (1, 1) starts at (1 * 2 + 1) * 16 + 8 = 56.
        std::size_t at = (std::size_t{by} * across + bx) * 8 * channels + 8 * channel;
        std::copy_n(data.data() + at, 8, block);
        squish::Decompress(rgba, block, squish::kDxt5);
        for (std::uint32_t y = 0; y < 4; ++y)
          for (std::uint32_t x = 0; x < 4; ++x) {
            std::uint32_t px = bx * 4 + x, py = by * 4 + y;
            // Blocks on the right and bottom edges can reach past the picture. Without this test
            // their spare pixels would land in the next row or beyond the buffer.
            if (px >= header.width || py >= header.height) continue;
            // One channel fills an L image. Two channels fill red and green of an RGB image, and
            // blue keeps the zero it was allocated with.
            std::size_t out = (std::size_t{py} * header.width + px) * (channels == 1 ? 1 : 3);
            pixels[out + channel] = static_cast<char>(rgba[(y * 4 + x) * 4 + 3]);
          }
      }
}

// A FourCC sets either flags, for libsquish's own colour layouts, or channel_blocks, for
// decode_channel_blocks. The other stays 0, and the tests below rely on that.
Image decode_blocks(const Header& header, std::string_view raw) {
  const std::string& code = header.format.fourcc;
  int flags = 0;
  std::size_t channel_blocks = 0;
  if (code == "DXT1") {
    flags = squish::kDxt1;
  } else if (code == "DXT2" || code == "DXT3") {
    flags = squish::kDxt3;
  } else if (code == "DXT4" || code == "DXT5") {
    flags = squish::kDxt5;
  } else if (code == "ATI1" || code == "BC4U") {
    channel_blocks = 1;
  } else if (code == "ATI2" || code == "BC5U") {
    channel_blocks = 2;
  } else {
    throw ImageError("unsupported DDS FourCC " + code);
  }
  const std::uint64_t block_bytes = flags == squish::kDxt1 ? 8
                                    : channel_blocks       ? 8 * channel_blocks
                                                           : 16;
  // Counted in 64 bits. A 5x5 DXT1 picture has 2 * 2 = 4 blocks and needs 32 bytes.
  const std::uint64_t blocks =
      std::uint64_t{(header.width + 3) / 4} * std::uint64_t{(header.height + 3) / 4};
  std::string_view data = payload(raw, blocks * block_bytes);

  const std::size_t pixel_count = std::size_t{header.width} * header.height;
  if (channel_blocks) {
    Image image{header.width, header.height, channel_blocks == 1 ? "L" : "RGB", {}};
    image.pixels.assign(pixel_count * image.channels(), '\0');
    decode_channel_blocks(header, data, channel_blocks, image.pixels);
    return image;
  }
  Image image{header.width, header.height, "RGBA", std::string(pixel_count * 4, '\0')};
  squish::DecompressImage(reinterpret_cast<squish::u8*>(image.pixels.data()),
                          static_cast<int>(header.width), static_cast<int>(header.height),
                          data.data(), flags);
  return image;
}

// One channel of a pixel by its mask, widened or narrowed to eight bits.
char channel(std::uint32_t pixel, std::uint32_t mask) {
  // Full intensity for an absent channel. It also keeps a zero mask away from the shift, where
  // countr_zero would give 32, and from the division.
  if (mask == 0) return static_cast<char>(255);
  std::uint32_t value = (pixel & mask) >> std::countr_zero(mask);
  std::uint32_t top = mask >> std::countr_zero(mask);
  // Scales to 0..255 with rounding. For mask 0xF800 and value 16, top is 31 and the result is (16
  // * 255 + 15) / 31 = 132. The product is 64-bit because a wide mask would overflow 32 bits.
  return static_cast<char>((std::uint64_t{value} * 255 + top / 2) / top);
}

Image decode_masked(const Header& header, std::string_view raw) {
  const DdsFormat& format = header.format;
  const std::uint32_t bits = format.bit_depth;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
    throw ImageError("unsupported DDS bit depth " + std::to_string(bits));
  // Shifting a 32-bit value by 32 is undefined, so the full mask is written out.
  const std::uint32_t width_mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  const bool alpha = (format.pixel_format_flags & FLAG_ALPHA_PIXELS) && header.masks[3] != 0;
  const bool luminance = !(format.pixel_format_flags & FLAG_RGB);
  // Luminance has its one channel in the first mask. A mask with bits beyond the pixel's width is
  // refused, as those bits would never be filled.
  for (int i = 0; i < (luminance ? 1 : 3); ++i)
    if (header.masks[i] == 0 || (header.masks[i] & ~width_mask))
      throw ImageError("unsupported DDS channel masks");
  if (alpha && (header.masks[3] & ~width_mask)) throw ImageError("unsupported DDS channel masks");

  const std::uint32_t bytes_per_pixel = bits / 8;
  // Rows are read as tightly packed: three 24-bit pixels take 9 bytes.
  const std::uint64_t row = std::uint64_t{header.width} * bytes_per_pixel;
  std::string_view data = payload(raw, row * header.height);

  Image image{
      header.width, header.height, luminance ? (alpha ? "LA" : "L") : (alpha ? "RGBA" : "RGB"), {}};
  const std::size_t step = image.channels();
  image.pixels.resize(std::size_t{header.width} * header.height * step);
  char* out = image.pixels.data();
  for (std::uint64_t i = 0, n = std::uint64_t{header.width} * header.height; i < n; ++i) {
    std::uint32_t pixel = 0;
    for (std::uint32_t b = 0; b < bytes_per_pixel; ++b)
      pixel |= std::uint32_t{static_cast<unsigned char>(data[i * bytes_per_pixel + b])} << (8 * b);
    // Stops one short of step when there is alpha, because alpha always has its mask in slot 3:
    // for LA this writes masks[0], then masks[3] below.
    for (std::size_t c = 0; c + (alpha ? 1 : 0) < step; ++c)
      *out++ = channel(pixel, header.masks[c]);
    if (alpha) *out++ = channel(pixel, header.masks[3]);
  }
  return image;
}

}  // namespace

DdsFormat inspect_dds_format(std::string_view raw) { return read_header(raw).format; }

Image decode_dds(std::string_view raw) {
  Header header = read_header(raw);
  // Must come before the decoders, whose block rounding and int casts for libsquish count on
  // bounded sides.
  if (header.width == 0 || header.height == 0 || header.width > MAX_IMAGE_SIDE ||
      header.height > MAX_IMAGE_SIDE)
    throw ImageError("DDS dimensions " + std::to_string(header.width) + "x" +
                     std::to_string(header.height) + " are outside 1.." +
                     std::to_string(MAX_IMAGE_SIDE));
  const std::uint32_t flags = header.format.pixel_format_flags;
  // The FourCC flag wins when RGB or luminance flags are set beside it.
  if (flags & FLAG_FOURCC) return decode_blocks(header, raw);
  if (flags & (FLAG_RGB | FLAG_LUMINANCE)) return decode_masked(header, raw);
  throw ImageError("unsupported DDS pixel format flags " + std::to_string(flags));
}

}  // namespace velbrook::assets
