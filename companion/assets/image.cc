/*
 * Inspects, fingerprints and converts decoded pictures, taking the channel count and the presence
 * of alpha from the layout name alone.
 */
#include "companion/assets/image.h"

#include "companion/common/hash.h"

namespace velbrook::assets {

bool Image::has_transparency() const {
  if (!has_alpha()) return false;
  const std::size_t step = channels();
  // Alpha is the last channel. Without the cast, a signed char would read 255 as -1 and count it
  // as transparent.
  for (std::size_t i = step - 1; i < pixels.size(); i += step)
    if (static_cast<unsigned char>(pixels[i]) < 255) return true;
  return false;
}

std::string pixel_sha256(const Image& image) {
  std::string bytes = image.mode;
  bytes.push_back('\0');
  // Lowest byte first: a width of 258 adds 02 01 00 00.
  for (std::uint32_t side : {image.width, image.height})
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(side >> shift));
  bytes += image.pixels;
  return hash::sha256_hex(bytes);
}

Image to_rgba(const Image& image) {
  if (image.mode == "RGBA") return image;
  Image out{image.width, image.height, "RGBA", {}};
  const std::size_t step = image.channels();
  const std::size_t count = step ? image.pixels.size() / step : 0;
  out.pixels.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const char* in = image.pixels.data() + i * step;
    char* px = out.pixels.data() + i * 4;
    // L and LA hold one brightness for all three colours: LA (10, 128) becomes (10, 10, 10, 128).
    const bool gray = step <= 2;
    px[0] = in[0];
    px[1] = gray ? in[0] : in[1];
    px[2] = gray ? in[0] : in[2];
    px[3] = image.has_alpha() ? in[step - 1] : static_cast<char>(255);
  }
  return out;
}

}  // namespace velbrook::assets
