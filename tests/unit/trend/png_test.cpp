/*
 * Tests WritePng by reading each file back with a decoder of its own built on zlib, which checks
 * the chunk framing and CRCs, the IHDR header, the inflated IDAT data and all five row filters.
 * Round trips cover pictures from one pixel to thousands a side, overwriting, sizes that do not
 * match the pixels, a folder that is not there and a name beyond ASCII. Where the platform is not
 * Windows, /dev/full and a file size limit make writes fail part way, to check the reason given
 * and that a regular file cut short is removed. Every test writes into its own TempFolder.
 */
#include "trend/png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/trend/temp_folder.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

namespace trend {
namespace {

namespace fs = std::filesystem;

class PngTest : public ::testing::Test {
 protected:
  // UTF-8, as the program's paths are.
  std::string PathOf(const std::string& name) const {
    // The path's bytes are copied as they are, so a name beyond ASCII keeps its UTF-8 bytes.
    const std::u8string path = (folder_ / name).u8string();
    return std::string(path.begin(), path.end());
  }

  testing::TempFolder folder_;
};

// The reverse of PathOf, so the decoder opens the very file WritePng was handed.
fs::path FromUtf8(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

// PNG keeps lengths, sizes and CRCs with the most significant byte first.
std::uint32_t BigEndian(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // Counted so that a test can see the data was spread over several chunks.
  int idat_chunks = 0;
};

// A decoder of the 8-bit RGB pictures the writer makes, independent of it: every chunk's CRC is
// checked, the IDAT data inflated and each of the five row filters undone.
::testing::AssertionResult Decode(const std::string& path, Decoded& out) {
  std::ifstream in(FromUtf8(path), std::ios::binary);
  // A file that cannot be opened reads as empty and fails the signature check below.
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
    return ::testing::AssertionFailure() << "no PNG signature";
  }
  std::vector<std::uint8_t> compressed;
  std::vector<std::string> types;
  for (std::size_t at = 8; at < file.size();) {
    // Each chunk takes 12 bytes besides its data: 4 of length, 4 of type and 4 of CRC.
    if (file.size() - at < 12) return ::testing::AssertionFailure() << "cut chunk at " << at;
    const std::uint32_t length = BigEndian(&file[at]);
    // Subtracting instead of adding keeps a length near 2^32 from overflowing the sum.
    if (file.size() - at - 12 < length) return ::testing::AssertionFailure() << "chunk too long";
    const std::uint8_t* type = &file[at + 4];
    const std::uint8_t* data = type + 4;
    // The CRC covers the type and the data, not the length.
    const uLong crc = crc32(crc32(0L, type, 4), data, length);
    if (crc != BigEndian(data + length)) return ::testing::AssertionFailure() << "bad CRC";
    types.emplace_back(reinterpret_cast<const char*>(type), 4);
    if (types.back() == "IHDR") {
      if (length != 13) return ::testing::AssertionFailure() << "IHDR of " << length;
      out.width = BigEndian(data);
      out.height = BigEndian(data + 4);
      // Bit depth 8, colour type 2 (RGB), compression 0, filter method 0, no interlace.
      if (data[8] != 8 || data[9] != 2 || data[10] != 0 || data[11] != 0 || data[12] != 0) {
        return ::testing::AssertionFailure() << "not 8-bit RGB, deflate, not interlaced";
      }
    } else if (types.back() == "IDAT") {
      compressed.insert(compressed.end(), data, data + length);
      ++out.idat_chunks;
    } else if (types.back() == "IEND" && length != 0) {
      return ::testing::AssertionFailure() << "IEND with data";
    }
    at += 12 + length;
  }
  // At least IHDR, one IDAT and IEND, in that order at the ends.
  if (types.size() < 3 || types.front() != "IHDR" || types.back() != "IEND") {
    return ::testing::AssertionFailure() << "chunks not IHDR ... IEND";
  }
  const std::size_t stride = std::size_t{out.width} * 3;
  // Each row carries one leading byte naming its filter.
  std::vector<std::uint8_t> raw((stride + 1) * out.height);
  uLongf raw_size = static_cast<uLongf>(raw.size());
  // The rows must inflate to exactly this size; fewer bytes means data is missing.
  if (uncompress(raw.data(), &raw_size, compressed.data(), static_cast<uLong>(compressed.size())) !=
          Z_OK ||
      raw_size != raw.size()) {
    return ::testing::AssertionFailure() << "IDAT does not inflate to the rows";
  }
  out.rgb.assign(stride * out.height, 0);
  for (std::size_t y = 0; y < out.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in_row = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &out.rgb[y * stride];
    // Filters predict from bytes already reconstructed, so the row above is read from the output,
    // not from the filtered data.
    const std::uint8_t* above = y > 0 ? row - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // a is the same channel one pixel left, b the one above, c above and left, each 0 beyond the
      // picture's edge.
      const int a = i >= 3 ? row[i - 3] : 0, b = above ? above[i] : 0,
                c = above && i >= 3 ? above[i - 3] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          // Average rounds down.
          predicted = (a + b) / 2;
          break;
        case 4: {
          // Paeth takes whichever of a, b, c is nearest a + b − c, ties going to a, then b: a =
          // 10, b = 20, c = 15 gives p = 15, distances 5, 5, 0, so c.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return ::testing::AssertionFailure() << "filter " << int{filter} << " row " << y;
      }
      // The sum wraps modulo 256 in the cast, as filtering subtracted modulo 256.
      row[i] = static_cast<std::uint8_t>(in_row[i] + predicted);
    }
  }
  return ::testing::AssertionSuccess();
}

// Smooth gradients (which the Sub and Up filters suit), flat areas and noise, as a plot has.
std::vector<std::uint8_t> Picture(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Every seventh row, starting at row 3, is noise.
      if (y % 7 == 3) {
        for (int k = 0; k < 3; ++k) pixel[k] = static_cast<std::uint8_t>(random());
      } else if (x < width / 2) {
        // The gradient wraps every 256 pixels.
        pixel[0] = static_cast<std::uint8_t>(x);
        pixel[1] = static_cast<std::uint8_t>(y);
        pixel[2] = static_cast<std::uint8_t>(x + y);
      } else {
        // The right half is one flat colour.
        pixel[0] = pixel[1] = pixel[2] = 0xF0;
      }
    }
  }
  return rgb;
}

TEST_F(PngTest, PicturesReadBackPixelForPixel) {
  struct Case {
    int width, height;
  };
  // One pixel; odd sizes; noise enough for several IDAT chunks; a few thousand pixels a side.
  for (const Case c : {Case{1, 1}, Case{37, 23}, Case{300, 301}, Case{3000, 2000}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Seeded with the width, so each size gets its own noise.
    const auto rgb = Picture(c.width, c.height, static_cast<unsigned>(c.width));
    const std::string path = PathOf("plot.png");
    std::string reason;
    ASSERT_TRUE(WritePng(path, c.width, c.height, rgb, reason)) << reason;
    Decoded decoded;
    ASSERT_TRUE(Decode(path, decoded));
    EXPECT_EQ(decoded.width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(decoded.height, static_cast<std::uint32_t>(c.height));
    EXPECT_TRUE(decoded.rgb == rgb);
    // Only the 300 by 301 picture is checked for several IDAT chunks.
    if (c.width == 300) {
      EXPECT_GT(decoded.idat_chunks, 1);
    }
  }
}

TEST_F(PngTest, OverwritesAnEarlierFile) {
  const std::string path = PathOf("plot.png");
  std::string reason;
  // The first file is larger, so reading back exactly the small picture shows no bytes of it
  // remain.
  ASSERT_TRUE(WritePng(path, 200, 100, Picture(200, 100, 1), reason)) << reason;
  const auto small = Picture(3, 2, 2);
  ASSERT_TRUE(WritePng(path, 3, 2, small, reason)) << reason;
  Decoded decoded;
  ASSERT_TRUE(Decode(path, decoded));
  EXPECT_TRUE(decoded.rgb == small);
}

TEST_F(PngTest, RefusesPixelsThatDoNotFitTheSize) {
  const std::vector<std::uint8_t> rgb(12);
  struct Case {
    int width, height;
  };
  // 12 bytes suit none of these: 2 by 3 needs 18, zero and negative sizes hold nothing, and 2^30 a
  // side is far beyond.
  for (const Case c : {Case{2, 3}, Case{0, 4}, Case{4, 0}, Case{-2, -2}, Case{1 << 30, 1 << 30}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::string reason;
    EXPECT_FALSE(WritePng(PathOf("plot.png"), c.width, c.height, rgb, reason));
    EXPECT_FALSE(reason.empty());
    // A refused picture leaves no file behind.
    EXPECT_FALSE(fs::exists(PathOf("plot.png")));
  }
}

TEST_F(PngTest, AFolderThatIsNotThereGivesTheSystemsReason) {
  std::string reason;
  EXPECT_FALSE(WritePng(PathOf("missing/plot.png"), 1, 1, std::vector<std::uint8_t>(3), reason));
  // The reason is the system's own text for the error, word for word.
  EXPECT_EQ(reason, std::strerror(ENOENT));
  // The missing folder is not created along the way.
  EXPECT_FALSE(fs::exists(PathOf("missing")));
}

TEST_F(PngTest, WritesToANameBeyondAscii) {
  // Escaped UTF-8 bytes of characters beyond ASCII.
  const std::string path = PathOf("Temperatur \xC3\xBC-Nacht \xE2\x84\x83.png");
  const auto rgb = Picture(2, 2, 3);
  std::string reason;
  ASSERT_TRUE(WritePng(path, 2, 2, rgb, reason)) << reason;
  Decoded decoded;
  ASSERT_TRUE(Decode(path, decoded));
  EXPECT_TRUE(decoded.rgb == rgb);
}

#ifndef _WIN32

TEST_F(PngTest, AFullDeviceGivesNoSpaceAndStays) {
  std::string reason;
  // Every write to /dev/full fails with ENOSPC.
  EXPECT_FALSE(WritePng("/dev/full", 64, 64, Picture(64, 64, 4), reason));
  EXPECT_EQ(reason, std::strerror(ENOSPC));
  // Only a regular file left half-written is removed, never the device written through.
  struct stat status {};
  // The device still exists and is still a character device.
  ASSERT_EQ(stat("/dev/full", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST_F(PngTest, AFileCutShortIsRemoved) {
  // A file size limit makes the writes fail part way, as a full disk does.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // 4096 bytes is less than the noisy 300 by 300 picture compresses to, so the write stops part
  // way.
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string reason;
  const bool written = WritePng(PathOf("plot.png"), 300, 300, Picture(300, 300, 5), reason);
  // The limit and the handler are restored before any expectation, so a failure leaves neither in
  // place for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_FALSE(written);
  EXPECT_EQ(reason, std::strerror(EFBIG));
  EXPECT_FALSE(fs::exists(PathOf("plot.png")));
}

#endif

}  // namespace
}  // namespace trend
