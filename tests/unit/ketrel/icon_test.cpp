// Ketrel.exe's icon resource (ketrel.ico) shows the same image as the window icon of the Linux
// build and the desktop entry (ketrel.xpm).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "packaging/ketrel/ketrel.xpm"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads size bytes starting at at as a little-endian number, last byte first, so 0x28 0x00 gives
// 40. at() throws on a file that is too short instead of reading past its end.
std::uint32_t Little(const Bytes& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes.at(at + i);
  return value;
}

// 0x00RRGGBB, or -1 for a transparent pixel.
using Image = std::vector<std::vector<long>>;

// The header holds width, height, colour count and characters per pixel. Each colour line starts
// with its one-character key and ends with its value: None becomes -1, and otherwise the hex after
// the first character is the colour. The rows follow the colour lines.
Image FromXpm() {
  const std::string header = ketrel_xpm[0];
  int width = 0, height = 0, colours = 0, chars = 0;
  std::sscanf(header.c_str(), "%d %d %d %d", &width, &height, &colours, &chars);
  EXPECT_EQ(chars, 1);
  std::map<char, long> table;
  for (int i = 1; i <= colours; ++i) {
    const std::string line = ketrel_xpm[i];
    const std::string value = line.substr(line.rfind(' ') + 1);
    table[line[0]] = value == "None" ? -1 : std::stol(value.substr(1), nullptr, 16);
  }
  Image image;
  for (int row = 0; row < height; ++row) {
    const std::string pixels = ketrel_xpm[1 + colours + row];
    image.emplace_back();
    for (int x = 0; x < width; ++x) image.back().push_back(table.at(pixels.at(x)));
  }
  return image;
}

TEST(KetrelIconTest, TheIconFileHoldsTheXpmImageIn16Colours) {
  std::ifstream file(KETREL_ICO, std::ios::binary);
  ASSERT_TRUE(file) << KETREL_ICO;
  const Bytes ico{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};

  // One image, 32x32, 16 colours, 4 bits a pixel.
  ASSERT_GE(ico.size(), 22u);
  // Directory layout: type at 2 and count at 4, then from 6 width, height, colour count, bit count
  // at 12, image size at 14 and image offset at 18.
  EXPECT_EQ(Little(ico, 2, 2), 1u);  // an icon
  ASSERT_EQ(Little(ico, 4, 2), 1u);
  EXPECT_EQ(ico[6], 32);
  EXPECT_EQ(ico[7], 32);
  EXPECT_EQ(ico[8], 16);
  EXPECT_EQ(Little(ico, 12, 2), 4u);
  const std::size_t at = Little(ico, 18, 4);
  // The image is a 40-byte header, 16 palette entries of 4 bytes, 32 rows of 16 bytes (four bits a
  // pixel) and 32 mask rows of 4 bytes, 744 in all. It must also end the file.
  ASSERT_EQ(Little(ico, 14, 4), 40u + 16 * 4 + 32 * 16 + 32 * 4);
  ASSERT_EQ(ico.size(), at + Little(ico, 14, 4));
  EXPECT_EQ(Little(ico, at + 4, 4), 32u);
  EXPECT_EQ(Little(ico, at + 8, 4), 64u);  // colour and mask rows
  EXPECT_EQ(Little(ico, at + 14, 2), 4u);

  const std::size_t palette = at + 40;
  const std::size_t colour_rows = palette + 16 * 4;
  const std::size_t mask_rows = colour_rows + 32 * 16;
  const Image expected = FromXpm();
  ASSERT_EQ(expected.size(), 32u);
  for (int y = 0; y < 32; ++y) {
    const int row = 31 - y;  // bottom-up
    for (int x = 0; x < 32; ++x) {
      // A set mask bit, most significant first, is transparent. For x = 5, mask byte 0 bit 2 and
      // the low nibble of colour byte 2 are read, because even x takes the high nibble.
      const bool transparent = (ico[mask_rows + row * 4 + x / 8] >> (7 - x % 8)) & 1;
      const int index = (ico[colour_rows + row * 16 + x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
      const std::size_t entry = palette + index * 4;
      // Palette entries are stored blue, green, red, then a reserved byte.
      const long rgb = ico[entry + 2] << 16 | ico[entry + 1] << 8 | ico[entry];
      ASSERT_EQ(transparent ? -1 : rgb, expected[y][x]) << "pixel " << x << "," << y;
      if (transparent) {
        ASSERT_EQ(rgb, 0) << "a transparent pixel is black under its mask";
      }
    }
  }
}

}  // namespace
