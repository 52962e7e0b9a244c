// DDS header reading and decoding of every supported layout, PNG encoding and decoding, and the
// refusal of textures whose header promises more than the bytes hold.
#include <gtest/gtest.h>
#include <zlib.h>

#include "companion/assets/conversion.h"
#include "companion/assets/dds.h"
#include "companion/assets/png.h"
#include "tests/assets/dds_fixtures.h"

namespace velbrook::assets {
namespace {

using testing_support::dds;
using testing_support::DdsSpec;

// Each value is narrowed to one byte in the order given, so 255 becomes the byte FF whatever the
// sign of char. The result may hold zero bytes and must stay a std::string.
std::string pixel(std::initializer_list<int> channels) {
  std::string out;
  for (int c : channels) out.push_back(static_cast<char>(c));
  return out;
}

// A count of zero gives an empty string. The tests use this both to build raw texture rows and to
// state the expected pixels of a picture in one colour.
std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Each row pairs pixel format fields with the result expected from them. The FourCC counts when
// flag 0x4 is set, loses its trailing zero bytes, and reads as NONE when nothing is left. A
// texture is uncompressed when it has the RGB flag 0x40, a bit count above zero and no FourCC
// flag.
TEST(DdsFormatTest, HeaderFieldsAndTheUncompressedRule) {
  struct Case {
    std::uint32_t flags;
    std::string_view fourcc;
    std::uint32_t bits;
    std::string expected_fourcc;
    bool uncompressed;
  } cases[] = {
      {0x41, "", 32, "NONE", true},       // alpha plus RGB
      {0x40, "", 24, "NONE", true},       // RGB
      {0x4, "DXT5", 0, "DXT5", false},    // block-compressed
      {0x44, "DXT1", 32, "DXT1", false},  // a FourCC wins over the RGB flag
      {0x4, std::string_view("AB\0\0", 4), 0, "AB", false},
      {0x4, std::string_view("\0\0\0\0", 4), 0, "NONE", false},
      {0x0, "DXT1", 0, "NONE", false},  // FourCC bytes without the flag are not read
      {0x40, "", 0, "NONE", false},     // RGB without a bit count
      {0x20000, "", 8, "NONE", false},  // luminance is not RGB data
  };
  for (const Case& c : cases) {
    DdsSpec spec;
    spec.flags = c.flags;
    spec.fourcc = c.fourcc;
    spec.bits = c.bits;
    // The pixel data is left empty on purpose: inspection needs the header alone and does not
    // check the payload's length.
    DdsFormat format = inspect_dds_format(dds(spec, ""));
    EXPECT_EQ(format.fourcc, c.expected_fourcc) << c.flags;
    EXPECT_EQ(format.uncompressed, c.uncompressed) << c.flags << " " << c.fourcc;
    EXPECT_EQ(format.bit_depth, c.bits);
    EXPECT_EQ(format.pixel_format_flags, c.flags);
  }
}

// The 127-byte row is one byte short of the magic (4) plus the header (124). Each bad-size row
// changes one of the two sizes and leaves the other at its normal 124 or 32, so the message shows
// which one was wrong.
TEST(DdsFormatTest, BrokenHeadersAreRefusedWithTheirMessage) {
  DdsSpec sizes;
  sizes.header_size = 100;
  DdsSpec format_size;
  format_size.pixel_format_size = 0;
  struct Case {
    std::string raw;
    std::string message;
  } cases[] = {
      {"", "invalid DDS magic or truncated header"},
      {dds({}, "").substr(0, 127), "invalid DDS magic or truncated header"},
      {"XDS " + dds({}, "").substr(4), "invalid DDS magic or truncated header"},
      {dds(sizes, ""), "invalid DDS header sizes header=100 pixel_format=32"},
      {dds(format_size, ""), "invalid DDS header sizes header=124 pixel_format=0"},
  };
  for (const Case& c : cases) {
    try {
      inspect_dds_format(c.raw);
      // Reached when nothing was thrown. ADD_FAILURE does not end the test, so the remaining rows
      // still run.
      ADD_FAILURE() << c.message;
    } catch (const ImageError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(DdsDecodeTest, EveryLayoutDecodesToItsPixels) {
  // DXT1 with colour0 <= colour1 uses index 3 for transparent black.
  std::string dxt1_transparent = std::string("\x00\x00\xFF\xFF", 4) + std::string(4, '\xFF');
  // DXT3: explicit 4-bit alpha 0x8 (136) for every pixel, then a red colour block.
  std::string dxt3 = std::string(8, '\x88') + testing_support::dxt1_solid(0xF800);
  // DXT5: alpha endpoints 200 and 0, every index 0 (alpha 200), then a green colour block.
  std::string dxt5 =
      std::string("\xC8\x00", 2) + std::string(6, '\0') + testing_support::dxt1_solid(0x07E0);
  // BC4: endpoints 77 and 0, every index 0; BC5 is two such blocks (red, then green).
  std::string bc4 = std::string("\x4D\x00", 2) + std::string(6, '\0');
  // The explicit length keeps the zero endpoint in the string, since a plain C string would stop
  // at it. 0x21 is 33, the green value expected below, and the blue channel decodes to 0.
  std::string bc5 = bc4 + std::string("\x21\x00", 2) + std::string(6, '\0');

  // Masks are given in the order red, green, blue, alpha. Block-compressed rows pass an empty
  // list, which makes all four zero.
  auto spec_of = [](std::uint32_t flags, std::string_view fourcc, std::uint32_t bits,
                    std::array<std::uint32_t, 4> masks) {
    DdsSpec spec;
    spec.flags = flags;
    spec.fourcc = fourcc;
    spec.bits = bits;
    for (int i = 0; i < 4; ++i) spec.masks[i] = masks[i];
    return spec;
  };
  struct Case {
    const char* name;
    DdsSpec spec;
    // Uncompressed pixels are little-endian words. For R5G6B5 the bytes 1F F8 form 0xF81F: red 31,
    // green 0, blue 31, which widen to 255, 0, 255. For A4R4G4B4 the bytes 0F 80 form 0x800F:
    // alpha 8 widens to 8 * 17 = 136 and blue 15 to 255. In the X8R8G8B8 row the fourth byte, 9,
    // is dropped because its alpha mask is zero.
    std::string data;
    std::string mode;
    // Every texture here has a single colour, so this one pixel stands for all sixteen.
    std::string first_pixel;
  } cases[] = {
      {"DXT1", spec_of(0x4, "DXT1", 0, {}), testing_support::dxt1_solid(0xF800), "RGBA",
       pixel({255, 0, 0, 255})},
      {"DXT1 transparent", spec_of(0x4, "DXT1", 0, {}), dxt1_transparent, "RGBA",
       pixel({0, 0, 0, 0})},
      {"DXT3", spec_of(0x4, "DXT3", 0, {}), dxt3, "RGBA", pixel({255, 0, 0, 136})},
      {"DXT5", spec_of(0x4, "DXT5", 0, {}), dxt5, "RGBA", pixel({0, 255, 0, 200})},
      {"BC4", spec_of(0x4, "ATI1", 0, {}), bc4, "L", pixel({77})},
      {"BC5", spec_of(0x4, "ATI2", 0, {}), bc5, "RGB", pixel({77, 33, 0})},
      {"A8R8G8B8", spec_of(0x41, "", 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
       repeat(pixel({3, 2, 1, 128}), 16), "RGBA", pixel({1, 2, 3, 128})},
      {"X8R8G8B8", spec_of(0x40, "", 32, {0xFF0000, 0xFF00, 0xFF, 0}),
       repeat(pixel({3, 2, 1, 9}), 16), "RGB", pixel({1, 2, 3})},
      {"R8G8B8", spec_of(0x40, "", 24, {0xFF0000, 0xFF00, 0xFF, 0}),
       repeat(pixel({30, 20, 10}), 16), "RGB", pixel({10, 20, 30})},
      {"R5G6B5", spec_of(0x40, "", 16, {0xF800, 0x07E0, 0x001F, 0}),
       repeat(pixel({0x1F, 0xF8}), 16), "RGB", pixel({255, 0, 255})},
      {"A4R4G4B4", spec_of(0x41, "", 16, {0x0F00, 0x00F0, 0x000F, 0xF000}),
       repeat(pixel({0x0F, 0x80}), 16), "RGBA", pixel({0, 0, 255, 136})},
      {"L8", spec_of(0x20000, "", 8, {0xFF, 0, 0, 0}), repeat(pixel({42}), 16), "L", pixel({42})},
      {"A8L8", spec_of(0x20001, "", 16, {0xFF, 0, 0, 0xFF00}), repeat(pixel({42, 7}), 16), "LA",
       pixel({42, 7})},
  };
  for (const Case& c : cases) {
    Image image = decode_dds(dds(c.spec, c.data));
    EXPECT_EQ(image.mode, c.mode) << c.name;
    EXPECT_EQ(image.width, 4u);
    EXPECT_EQ(image.height, 4u);
    // The mode has one letter per channel and each channel takes one byte, so its length is the
    // pixel size: 16 pixels of LA take 32 bytes. A wrong size stops the test before the full
    // comparison.
    ASSERT_EQ(image.pixels.size(), 16 * c.mode.size()) << c.name;
    EXPECT_EQ(image.pixels, repeat(c.first_pixel, 16)) << c.name;
  }
}

TEST(DdsDecodeTest, OddSizesUseTheirPartialBlocksAndOnlyTheTopLevel) {
  // A 5x3 DXT1 texture needs 2x1 blocks; a mipmap level after them is ignored.
  DdsSpec spec;
  spec.width = 5;
  spec.height = 3;
  // Three blocks make 24 bytes while the top level needs 16, so surplus data must not be an error.
  Image image = decode_dds(dds(spec, testing_support::dxt1_solid(0x001F, 3)));
  // The blocks cover 8x4 pixels, but the picture keeps 5 * 3 = 15 of them; the columns and the row
  // beyond its sides are cut off.
  EXPECT_EQ(image.pixels, repeat(pixel({0, 0, 255, 255}), 15));
}

// The needed size follows from the header. DXT1 takes 8 bytes per 4x4 block, so 16384x16384 needs
// 4096 * 4096 * 8 = 134217728 bytes, and a 4x4 texture at 32 bits needs 64. The rows with bad
// sides carry no data at all and still report the dimensions, so that check has to come before the
// length check.
TEST(DdsDecodeTest, HeadersThatPromiseMoreThanTheBytesHoldAreRefused) {
  auto sized = [](std::uint32_t width, std::uint32_t height) {
    DdsSpec spec;
    spec.width = width;
    spec.height = height;
    return spec;
  };
  DdsSpec rgb = sized(4, 4);
  rgb.flags = 0x40;
  rgb.fourcc = "";
  rgb.bits = 32;
  rgb.masks[0] = 0xFF0000;
  rgb.masks[1] = 0xFF00;
  rgb.masks[2] = 0xFF;
  DdsSpec odd_bits = rgb;
  odd_bits.bits = 12;
  DdsSpec wide_mask = rgb;
  // At 16 bits per pixel the red mask 0xFF0000 inherited from the 32-bit layout lies outside the
  // pixel, so the masks are refused although the data is long enough.
  wide_mask.bits = 16;
  DdsSpec dx10 = sized(4, 4);
  dx10.fourcc = "DX10";
  DdsSpec no_layout = sized(4, 4);
  // This value has none of the bits that select a layout elsewhere in these tests: FourCC 0x4, RGB
  // 0x40 or luminance 0x20000.
  no_layout.flags = 0x2;
  struct Case {
    std::string raw;
    std::string message;
  } cases[] = {
      {dds(sized(4, 4), std::string(7, '\0')),
       "DDS data is truncated: 7 bytes where the header needs 8"},
      {dds(sized(16384, 16384), testing_support::dxt1_solid(0, 4)),
       "DDS data is truncated: 32 bytes where the header needs 134217728"},
      {dds(sized(16385, 4), ""), "DDS dimensions 16385x4 are outside 1..16384"},
      {dds(sized(4, 0xFFFFFFFF), ""), "DDS dimensions 4x4294967295 are outside 1..16384"},
      {dds(sized(0, 4), ""), "DDS dimensions 0x4 are outside 1..16384"},
      {dds(rgb, std::string(63, '\0')),
       "DDS data is truncated: 63 bytes where the header needs 64"},
      {dds(odd_bits, std::string(64, '\0')), "unsupported DDS bit depth 12"},
      {dds(wide_mask, std::string(64, '\0')), "unsupported DDS channel masks"},
      {dds(dx10, std::string(64, '\0')), "unsupported DDS FourCC DX10"},
      {dds(no_layout, std::string(64, '\0')), "unsupported DDS pixel format flags 2"},
  };
  for (const Case& c : cases) {
    try {
      decode_dds(c.raw);
      ADD_FAILURE() << c.message;
    } catch (const ImageError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(PngTest, EveryLayoutRoundTripsThroughPng) {
  struct Case {
    std::string mode;
    std::string unit;
  } cases[] = {{"RGBA", pixel({1, 2, 3, 4})},
               {"RGB", pixel({250, 128, 0})},
               {"LA", pixel({9, 200})},
               {"L", pixel({77})}};
  for (const Case& c : cases) {
    // Three by two is the six pixels built here. Unequal sides would expose a swap of width and
    // height.
    Image image{3, 2, c.mode, repeat(c.unit, 6)};
    std::string png = encode_png(image);
    // Byte 0 of the PNG signature is not a letter, so the name starts at offset 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(encode_png(image), png) << "the same picture gives the same bytes";
    // Decoding yields RGBA whatever mode was encoded, so the source has to be widened the same way
    // before the two are compared.
    EXPECT_EQ(decode_png(png).pixels, to_rgba(image).pixels) << c.mode;
  }
}

// A valid PNG whose header claims the given sides (its checksum made to match).
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  // The smallest picture will do: after the 8-byte signature come the IHDR chunk's length at 8,
  // its type at 12, its 13 data bytes at 16 and its checksum at 29.
  std::string png = encode_png(Image{1, 1, "L", pixel({0})});
  // PNG stores numbers with the high byte first. The width fills bytes 16 to 19 and the height
  // bytes 20 to 23.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // A chunk's checksum covers its type and data but not its length: 4 + 13 = 17 bytes from offset
  // 12. Without a new checksum the decoder could refuse the file for damage before it looked at
  // the sides.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

TEST(PngTest, PicturesFromOutsideAreBoundedAndCheckedWhole) {
  EXPECT_THROW(decode_png(""), ImageError);
  EXPECT_THROW(decode_png("not a picture"), ImageError);
  std::string png = encode_png(Image{2, 2, "RGB", repeat(pixel({1, 2, 3}), 4)});
  // Twenty bytes take away the closing 12-byte IEND chunk and the 8 bytes before it.
  EXPECT_THROW(decode_png(png.substr(0, png.size() - 20)), ImageError);
  try {
    decode_png(png_claiming(16385, 1));
    ADD_FAILURE();
  } catch (const ImageError& error) {
    EXPECT_EQ(std::string(error.what()), "PNG dimensions 16385x1 are outside 1..16384");
  }
  // The bound is inclusive: sides of 2 pass a limit of 2 and fail a limit of 1.
  EXPECT_EQ(decode_png(png, 2).width, 2u);
  EXPECT_THROW(decode_png(png, 1), ImageError) << "a caller's own bound";
}

TEST(ConversionTest, PixelHashesFollowThePictureNotTheFile) {
  ConvertedImage compressed = dds_to_png_bytes(testing_support::solid_dxt1(0xF800));
  ConvertedImage uncompressed = dds_to_png_bytes(testing_support::solid_bgra(4, 4, 255, 0, 0, 255));
  // Both sources are opaque red, 4x4, so the hash must come from the decoded pixels and not from
  // the DDS bytes.
  EXPECT_EQ(compressed.pixel_sha256, uncompressed.pixel_sha256);
  EXPECT_EQ(compressed.mode, "RGBA");
  // Having an alpha channel and having transparency are separate answers: this picture has the
  // channel, but all its pixels are opaque.
  EXPECT_TRUE(compressed.has_alpha);
  EXPECT_FALSE(compressed.has_transparency);

  // Eight by two also makes 16 red pixels, so the hash has to take in the sides as well as the
  // pixel bytes.
  ConvertedImage wider = dds_to_png_bytes(testing_support::solid_bgra(8, 2, 255, 0, 0, 255));
  EXPECT_NE(wider.pixel_sha256, compressed.pixel_sha256) << "same bytes, other sides";
  // An alpha of 254, one step below opaque, is enough to count as transparency, and it has to
  // survive the PNG unchanged.
  ConvertedImage see_through = dds_to_png_bytes(testing_support::solid_bgra(4, 4, 255, 0, 0, 254));
  EXPECT_TRUE(see_through.has_transparency);
  EXPECT_EQ(decode_png(see_through.png_bytes).pixels, repeat(pixel({255, 0, 0, 254}), 16));

  // The four magic bytes alone are too short for a header. The conversion puts its own prefix
  // before the decoder's message and still throws ImageError.
  try {
    dds_to_png_bytes("DDS ");
    ADD_FAILURE();
  } catch (const ImageError& error) {
    EXPECT_EQ(std::string(error.what()),
              "DDS decode/PNG conversion failed: invalid DDS magic or truncated header");
  }
}

}  // namespace
}  // namespace velbrook::assets
