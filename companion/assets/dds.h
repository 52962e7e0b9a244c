// DDS textures as the game client stores them: the header read by hand, the block-compressed
// layouts (DXT1, DXT2/3, DXT4/5, BC4, BC5) decoded with libsquish and the uncompressed RGB and
// luminance layouts by their channel masks. Only the top-level picture is decoded. Every size
// in a header is outside input: it is checked against the bytes present before anything is
// allocated, and a side above MAX_IMAGE_SIDE is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "companion/assets/image.h"

namespace velbrook::assets {

struct DdsFormat {
  std::string fourcc;  // the FourCC text without trailing zero bytes, or NONE
  std::uint32_t bit_depth = 0;
  std::uint32_t pixel_format_flags = 0;
  bool uncompressed = false;  // no FourCC, RGB data, a bit count above 0
};

// The pixel format from the first 128 bytes. Raises ImageError "invalid DDS magic or truncated
// header" or "invalid DDS header sizes header=<n> pixel_format=<n>".
DdsFormat inspect_dds_format(std::string_view raw);

// The top-level picture: RGBA for DXT layouts and for RGB data with an alpha mask, RGB for BC5
// and RGB data without one, L for BC4 and luminance, LA for luminance with alpha. Raises
// ImageError for a bad header, an unsupported layout, a side of 0 or above MAX_IMAGE_SIDE, or
// fewer data bytes than the header's sizes need.
Image decode_dds(std::string_view raw);

}  // namespace velbrook::assets
