/*
 * Checks the drawn logo and the PNG files made from it. render_logo gives size×size×4 RGBA bytes
 * and encode_png packs them. A small local decoder reads files back, so the committed page logo
 * and the installed desktop icons are compared byte for byte with a fresh drawing. The decoder
 * accepts only the layout the encoder writes, so a difference in size, format, filter or pixels
 * fails a test. The last test also reads the installed desktop entry for its name, icon and type
 * lines.
 */
#include "castwell/shell/logo.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

#include "castwell/shell/product_settings.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::shell {
namespace {

// Decoded picture: rgba holds width*height pixels, four bytes each, rows top to bottom with the
// per-row filter bytes removed.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads a big-endian 32-bit value at offset at, as PNG stores lengths, CRCs and dimensions; each
// byte goes through uint8_t first so a high byte does not sign-extend into the upper bits.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Reads the PNG files this program writes: 8-bit RGBA, one IDAT, every row with filter type 0. The chunk CRCs are
// checked, so a damaged file does not pass.
std::optional<Image> decode_png(const std::string& file) {
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Image image;
  std::string packed;
  // Walks chunks laid out as length, type, data and CRC, 12 bytes plus the data; trailing bytes
  // too few for a chunk header end the loop rather than failing.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = be32(file, at);
    if (at + 12 + length > file.size()) return std::nullopt;
    const std::string type = file.substr(at + 4, 4);
    const std::string data = file.substr(at + 8, length);
    // The CRC covers the type and the data but not the length, hence length + 4 bytes starting at
    // the type.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), length + 4);
    if (crc != be32(file, at + 8 + length)) return std::nullopt;
    if (type == "IHDR") {
      image.width = static_cast<int>(be32(data, 0));
      image.height = static_cast<int>(be32(data, 4));
      // The five bytes after the two dimensions must equal the single format the encoder writes;
      // any other layout is refused.
      if (data.substr(8, 5) != std::string("\x08\x06\x00\x00\x00", 5)) return std::nullopt;
    } else if (type == "IDAT") {
      // Several IDAT chunks are joined, since one zlib stream may be split across them.
      packed += data;
    }
    at += 12 + length;
  }
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  // Each row is one filter byte plus stride bytes, so a 48-pixel image inflates to (48*4 + 1) * 48
  // = 9264 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * image.height);
  uLongf raw_size = raw.size();
  // The exact-size check also rejects a stream that inflates to fewer bytes than the header's
  // dimensions need.
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK ||
      raw_size != raw.size())
    return std::nullopt;
  for (int y = 0; y < image.height; ++y) {
    // A nonzero filter byte would need unfiltering, which this reader does not do, so the image is
    // refused.
    if (raw[y * (stride + 1)] != 0) return std::nullopt;
    const auto row = raw.begin() + static_cast<long>(y * (stride + 1) + 1);
    image.rgba.insert(image.rgba.end(), row, row + static_cast<long>(stride));
  }
  return image;
}

TEST(Logo, DrawsAnOutlineOnATransparentGround) {
  // Sample points scale with size; at 16 the left-face point is (16*3/10, 16*6/10) = (4, 9) after
  // integer division.
  for (const int size : {16, 32, 256}) {
    const auto rgba = render_logo(size);
    ASSERT_EQ(rgba.size(), static_cast<std::size_t>(size * size * 4));
    // Alpha is the fourth byte of each pixel in row-major order.
    auto alpha = [&](int x, int y) { return rgba[(static_cast<std::size_t>(y) * size + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0) << size;                 // corners are transparent
    EXPECT_EQ(alpha(size - 1, size - 1), 0) << size;
    EXPECT_GT(alpha(size / 2, size / 2), 128) << size;  // the front corner where three edges meet
    EXPECT_LT(alpha(size * 3 / 10, size * 6 / 10), 60) << size;  // inside the left face
  }
}

TEST(Logo, PngEncodingRoundTrips) {
  const auto rgba = render_logo(48);
  const auto png = encode_png(rgba, 48, 48);
  // The bytes go through the local decoder, so the round trip checks the encoder's output against
  // the format rather than against itself.
  const auto image = decode_png(std::string(png.begin(), png.end()));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 48);
  EXPECT_EQ(image->rgba, rgba);
}

TEST(Logo, ThePagesLogoIsTheCurrentDrawing) {
  // ui/public/brand-logo.png is committed; `cmake --build --preset default --target castwell_brand_logo` redraws it.
  const auto image =
      decode_png(test_support::read_file(std::string(CASTWELL_SOURCE_DIR) + "/ui/public/brand-logo.png"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64);
  EXPECT_EQ(image->height, 64);
  // The committed file must equal a fresh 64-pixel drawing, so changing render_logo without
  // redrawing the file fails here.
  EXPECT_EQ(image->rgba, render_logo(64));
}

TEST(Logo, DesktopIconsAtEverySizeAndTheDesktopEntry) {
  // Each size is a hicolor directory such as 48x48, holding an icon named after the product
  // identifier.
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string dims = std::to_string(size) + "x" + std::to_string(size);
    const auto image = decode_png(test_support::read_file(std::string(CASTWELL_ICON_DIR) + "/hicolor/" + dims +
                                                          "/apps/" + std::string(product::kIdentifier) + ".png"));
    ASSERT_TRUE(image) << dims;
    EXPECT_EQ(image->width, size);
    EXPECT_EQ(image->rgba, render_logo(size)) << dims;
  }
  const std::string entry = test_support::read_file(CASTWELL_DESKTOP_FILE);
  // The newlines on both sides make each key match a whole line that is not the first, so the key
  // appearing inside a longer line does not count.
  EXPECT_NE(entry.find("\nName=" + std::string(product::kProductName) + "\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=" + std::string(product::kIdentifier) + "\n"), std::string::npos);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
}

}  // namespace
}  // namespace castwell::shell
