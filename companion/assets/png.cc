/*
 * Converts between Image and PNG bytes through libpng's simplified interface, which keeps its
 * state in one png_image record. Encoding asks libpng for the size and then writes; decoding reads
 * the header, checks the sides and then reads the pixels. A guard releases libpng's state however
 * the work ends.
 */
#include "companion/assets/png.h"

#include <png.h>

#include <memory>

namespace velbrook::assets {

namespace {

png_uint_32 format_of(const std::string& mode) {
  if (mode == "RGBA") return PNG_FORMAT_RGBA;
  if (mode == "RGB") return PNG_FORMAT_RGB;
  if (mode == "LA") return PNG_FORMAT_GA;
  if (mode == "L") return PNG_FORMAT_GRAY;
  throw ImageError("cannot encode a picture of layout " + mode + " as PNG");
}

// Frees what libpng holds for the image whichever way the call ends.
struct ImageGuard {
  png_image* image;
  ~ImageGuard() { png_image_free(image); }
};

ImageError png_failure(const png_image& image, const char* what) {
  return ImageError(std::string(what) + ": " + image.message);
}

}  // namespace

std::string encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = format_of(image.mode);
  // libpng gets the pixels as a bare pointer with no length, so a short buffer would be read past
  // its end. A 2x3 RGB picture needs exactly 18 bytes.
  if (image.pixels.size() != std::size_t{image.width} * image.height * image.channels())
    throw ImageError("picture bytes do not match its size");
  ImageGuard guard{&png};
  png_alloc_size_t size = 0;
  // With no target memory this call only reports the size that the second call needs.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
    throw png_failure(png, "PNG encoding failed");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
    throw png_failure(png, "PNG encoding failed");
  out.resize(size);
  return out;
}

Image decode_png(std::string_view bytes, std::uint32_t max_side) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  ImageGuard guard{&png};
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    throw png_failure(png, "PNG decoding failed");
  if (png.width == 0 || png.height == 0 || png.width > max_side || png.height > max_side)
    throw ImageError("PNG dimensions " + std::to_string(png.width) + "x" +
                     std::to_string(png.height) + " are outside 1.." + std::to_string(max_side));
  // Must follow the header read, which stores the file's own format here; libpng then converts the
  // pixels to four bytes each.
  png.format = PNG_FORMAT_RGBA;
  Image image{png.width, png.height, "RGBA", {}};
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr))
    throw png_failure(png, "PNG decoding failed");
  return image;
}

}  // namespace velbrook::assets
