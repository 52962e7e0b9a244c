// Decoded pictures and the error every texture and picture step raises. An Image holds its
// pixels row by row from the top, each pixel's channels in the order its layout names them
// (RGBA, RGB, LA or L), one byte per channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "companion/base/errors.h"

namespace velbrook::assets {

// A texture or picture that cannot be decoded or encoded; the message says why.
VELBROOK_ERROR_KIND_WITH_CODE(ImageError, ErrorCode::corrupt, false);

// Every side of a texture or picture the program decodes is at most this long; larger sizes are
// refused before anything is allocated for them.
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 16384;

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string mode;    // the layout's name: RGBA, RGB, LA or L
  std::string pixels;  // width x height x channels() bytes

  std::size_t channels() const { return mode.size(); }
  bool has_alpha() const { return mode.ends_with('A'); }
  // Whether some pixel is less than fully opaque.
  bool has_transparency() const;
};

// SHA-256 over the layout name, one zero byte, width and height as unsigned 32-bit
// little-endian integers, then the pixels: equal for equal pictures whatever their file form.
std::string pixel_sha256(const Image& image);

// The same picture as four channels red, green, blue, alpha (alpha 255 where there is none).
Image to_rgba(const Image& image);

}  // namespace velbrook::assets
