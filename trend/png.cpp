/*
 * Writes RGB pixels as a PNG file: the signature, an IHDR chunk, the rows filtered one at a time
 * and deflated through a single zlib stream into IDAT chunks, and finally IEND. ChunkWriter frames
 * each chunk with its length and CRC, and after the first failed write it writes nothing more and
 * keeps that errno. This lets the later steps run without checks, while WritePng looks at the
 * outcome once, after closing the file.
 */
#include "trend/png.hpp"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trend/file_open.hpp"

namespace trend {
namespace {

constexpr std::size_t kBytesPerPixel = 3;
constexpr std::size_t kIdatSize = std::size_t{1} << 16;  // compressed bytes per IDAT chunk

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2 };

// PNG stores lengths, sizes and CRCs with the most significant byte first.
void PutBigEndian(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// Writes chunks to a file and remembers the first failure's errno.
class ChunkWriter {
 public:
  explicit ChunkWriter(std::FILE* file) : file_(file) {}

  void Raw(const void* data, std::size_t size) {
    if (error_ == 0 && size > 0 && std::fwrite(data, 1, size, file_) != size) Fail();
  }
  // The CRC covers the four type bytes and the data, but not the length.
  void Chunk(const char (&type)[5], const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8];
    PutBigEndian(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    std::uint8_t tail[4];
    PutBigEndian(tail, static_cast<std::uint32_t>(crc));
    Raw(head, sizeof head);
    Raw(data, size);
    Raw(tail, sizeof tail);
  }
  // Pushes out what stdio still holds: a full disk often shows only here.
  void Flush() {
    if (error_ == 0 && std::fflush(file_) != 0) Fail();
  }
  int error() const { return error_; }

 private:
  void Fail() { error_ = errno != 0 ? errno : EIO; }
  std::FILE* file_;
  int error_ = 0;
};

// The row with the filter that leaves the smallest sum of (signed) differences, an estimate of
// what compresses best, written into `out` behind its filter byte.
void FilterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t size,
               std::uint8_t* out) {
  // Sums the differences for None, Sub (minus the byte one pixel to the left) and Up (minus the
  // byte above). A missing row above or pixel to the left counts as 0. Each difference is read as
  // a signed byte, so 255 adds 1.
  unsigned long sums[3] = {0, 0, 0};
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t left = i >= kBytesPerPixel ? row[i - kBytesPerPixel] : 0;
    const std::uint8_t up = above ? above[i] : 0;
    sums[kNone] += static_cast<unsigned>(std::abs(static_cast<std::int8_t>(row[i])));
    sums[kSub] += static_cast<unsigned>(std::abs(static_cast<std::int8_t>(row[i] - left)));
    sums[kUp] += static_cast<unsigned>(std::abs(static_cast<std::int8_t>(row[i] - up)));
  }
  // On a tie the earlier filter wins: None, then Sub, then Up.
  Filter filter = kNone;
  if (sums[kSub] < sums[filter]) filter = kSub;
  if (sums[kUp] < sums[filter]) filter = kUp;
  out[0] = filter;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t left = i >= kBytesPerPixel ? row[i - kBytesPerPixel] : 0;
    const std::uint8_t up = above ? above[i] : 0;
    const std::uint8_t base = filter == kSub ? left : filter == kUp ? up : 0;
    // The subtraction wraps modulo 256.
    out[i + 1] = static_cast<std::uint8_t>(row[i] - base);
  }
}

// Deflates every filtered row into IDAT chunks. False with a zlib message on failure.
bool WriteImageData(ChunkWriter& writer, std::size_t width, std::size_t height,
                    const std::uint8_t* rgb, std::string& zlib_message) {
  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
    zlib_message = stream.msg ? stream.msg : "cannot start compression";
    return false;
  }
  const std::size_t row_size = width * kBytesPerPixel;
  std::vector<std::uint8_t> filtered(row_size + 1);
  std::vector<std::uint8_t> out(kIdatSize);
  bool ok = true;
  // Runs height + 1 times: once per row with Z_NO_FLUSH, then once with no input and Z_FINISH to
  // drain the stream. It stops early when zlib or the writer fails.
  for (std::size_t y = 0; ok && y <= height && writer.error() == 0; ++y) {
    const bool last = y == height;
    if (!last) {
      const std::uint8_t* row = rgb + y * row_size;
      FilterRow(row, y > 0 ? row - row_size : nullptr, row_size, filtered.data());
      stream.next_in = filtered.data();
      stream.avail_in = static_cast<uInt>(filtered.size());
    }
    // Whatever deflate hands out, in full chunks; at the end, all it still holds.
    int status = Z_OK;
    // A full buffer means deflate may hold more output, so the loop calls it again. At the end it
    // repeats until Z_STREAM_END. A partly filled buffer after Z_NO_FLUSH means the whole row was
    // taken in.
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) {
        zlib_message = "compression failed";
        ok = false;
        break;
      }
      const std::size_t produced = out.size() - stream.avail_out;
      // Each buffer of output becomes its own IDAT chunk, so a chunk holds at most kIdatSize
      // bytes.
      if (produced > 0) writer.Chunk("IDAT", out.data(), produced);
    } while (stream.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  // Reached on every path out of the loop, so the stream's memory is released on success and on
  // failure.
  deflateEnd(&stream);
  return ok;
}

}  // namespace

bool WritePng(const std::string& path, int width, int height, std::span<const std::uint8_t> rgb,
              std::string& reason) {
  // Rejects a size whose byte count would overflow size_t or that differs from rgb.size(): width 2
  // and height 3 need exactly 18 bytes.
  if (width <= 0 || height <= 0 ||
      static_cast<std::size_t>(width) >
          SIZE_MAX / kBytesPerPixel / static_cast<std::size_t>(height) ||
      rgb.size() !=
          static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kBytesPerPixel) {
    reason = std::strerror(EINVAL);
    return false;
  }
  std::FILE* file = OpenFile(path, "wb");
  if (!file) {
    reason = std::strerror(errno);
    return false;
  }
  const bool regular = IsRegularFile(file);
  ChunkWriter writer(file);
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  writer.Raw(kSignature, sizeof kSignature);
  std::uint8_t header[13];
  PutBigEndian(header, static_cast<std::uint32_t>(width));
  PutBigEndian(header + 4, static_cast<std::uint32_t>(height));
  header[8] = 8;   // bits per sample
  header[9] = 2;   // colour type: RGB
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering, a filter byte per row
  header[12] = 0;  // not interlaced
  writer.Chunk("IHDR", header, sizeof header);

  std::string zlib_message;
  const bool compressed =
      WriteImageData(writer, static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                     rgb.data(), zlib_message);
  // IEND and the flush are still called after a failure; ChunkWriter does nothing once it has an
  // error.
  writer.Chunk("IEND", nullptr, 0);
  writer.Flush();
  // fclose always runs first. Its failure is the reason only when nothing failed before. Otherwise
  // an earlier write error gives its errno and a compression failure gives its zlib message.
  if (std::fclose(file) != 0 && compressed && writer.error() == 0) {
    reason = std::strerror(errno != 0 ? errno : EIO);
  } else if (!compressed || writer.error() != 0) {
    reason = compressed ? std::strerror(writer.error()) : zlib_message;
  } else {
    return true;
  }
  // Closed first: Windows cannot remove an open file.
  if (regular) RemoveFile(path);
  return false;
}

}  // namespace trend
