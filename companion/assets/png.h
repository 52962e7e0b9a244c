// PNG files through libpng: encoding a decoded picture with the library's default settings (the
// same picture gives the same bytes on the same build), and decoding a PNG from outside into
// RGBA with its sides bounded by MAX_IMAGE_SIDE.
#pragma once

#include <string>
#include <string_view>

#include "companion/assets/image.h"

namespace velbrook::assets {

// Raises ImageError when libpng refuses the picture.
std::string encode_png(const Image& image);

// The picture as RGBA. Raises ImageError for anything that is not a whole, decodable PNG or
// whose sides are 0 or above max_side (checked before the pixels are allocated).
Image decode_png(std::string_view bytes, std::uint32_t max_side = MAX_IMAGE_SIDE);

}  // namespace velbrook::assets
