// One texture from the client to one PNG at its native size, with what the manifests record of
// it. Icons and mastery backdrops are converted by this one step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velbrook::assets {

struct ConvertedImage {
  std::string png_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string mode;  // the decoded layout's name (RGBA, RGB, LA, L)
  bool has_alpha = false;
  bool has_transparency = false;
  std::string pixel_sha256;
};

// Raises ImageError "DDS decode/PNG conversion failed: <why>".
ConvertedImage dds_to_png_bytes(std::string_view raw);

}  // namespace velbrook::assets
