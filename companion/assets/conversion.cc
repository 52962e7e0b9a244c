/*
 * Decodes one DDS texture, takes the size, alpha facts and hash from the decoded pixels, then
 * encodes them as PNG, so record and file describe the same picture.
 */
#include "companion/assets/conversion.h"

#include "companion/assets/dds.h"
#include "companion/assets/png.h"

namespace velbrook::assets {

ConvertedImage dds_to_png_bytes(std::string_view raw) {
  try {
    Image image = decode_dds(raw);
    ConvertedImage out;
    out.width = image.width;
    out.height = image.height;
    out.mode = image.mode;
    out.has_alpha = image.has_alpha();
    out.has_transparency = image.has_transparency();
    out.pixel_sha256 = pixel_sha256(image);
    out.png_bytes = encode_png(image);
    return out;
  } catch (const ImageError& error) {
    // The prefix is added to the reason from either step.
    throw ImageError(std::string("DDS decode/PNG conversion failed: ") + error.what());
  }
}

}  // namespace velbrook::assets
