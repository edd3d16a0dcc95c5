/*
 * Checks that SummarizeReportDescriptor reduces a HID report descriptor to a few facts: whether
 * reports carry IDs, the top usage page and usage, and the input, output and feature report sizes
 * in bytes. A table of hand-built and cut descriptors pins each rule. A second test feeds every
 * prefix of the board's descriptor and random byte strings, and checks that the sizes stay within
 * their 0xFFFF cap.
 */
#include "platform/hidsys/linux/report_descriptor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/hidsys/linux/hidraw_tree.hpp"

namespace hidsys {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Concatenates the parts in order. The long-item case uses this to splice bytes into the middle of
// the board's descriptor.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ReportDescriptorTest, Summaries) {
  const Bytes& board = kBoardReportDescriptor;
  const Bytes numbered = {
      0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,        // page 1, usage 6, application collection
      0x85, 0x01, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02,  // id 1: 3 input bytes
      0x85, 0x02, 0x95, 0x07, 0x81, 0x02,        // id 2: 7 input bytes
      0x85, 0x01, 0x95, 0x01, 0x91, 0x02,        // id 1: 1 output byte
      0xC0};
  struct Case {
    const char* name;
    Bytes descriptor;
    ReportDescriptorSummary expected;
  };
  // In the bit-sum case, 5×1 + 1×3 input bits make 8 bits, which is one byte. The single feature
  // bit still rounds up to one byte. With push and pop, 3×16 + 2×8 input bits make 64 bits, which
  // is 8 bytes.
  const Case cases[] = {
      {"board", board, {false, 0xFF00, 0x01, 3, 1, 0}},
      {"numbered reports, largest wins", numbered, {true, 0x01, 0x06, 7, 1, 0}},
      {"fields of one report add up, in bits",
       {0x75, 0x01, 0x95, 0x05, 0x81, 0x02, 0x75, 0x03, 0x95, 0x01, 0x81, 0x01, 0x75, 0x01,
        0x95, 0x01, 0xB1, 0x02},
       {false, 0, 0, 1, 0, 1}},
      {"long item skipped",
       Join({Bytes(board.begin(), board.begin() + 7), {0xFE, 0x02, 0x10, 0xAA, 0xBB},
             Bytes(board.begin() + 7, board.end())}),
       {false, 0xFF00, 0x01, 3, 1, 0}},
      {"cut inside an item", Bytes(board.begin(), board.begin() + 15), {false, 0xFF00, 0x01, 0, 0, 0}},
      {"Report ID item without its data", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x85},
       {false, 0, 0, 1, 0, 0}},
      {"cut long item", {0xFE, 0x05, 0x00, 0x85, 0x01}, {}},
      {"push and pop",
       {0x75, 0x08, 0x95, 0x02, 0xA4, 0x75, 0x10, 0x95, 0x03, 0x81, 0x02, 0xB4, 0x81, 0x02},
       {false, 0, 0, 8, 0, 0}},
      {"pop without push", {0xB4, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, {false, 0, 0, 1, 0, 0}},
      {"huge sizes saturate",
       {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02, 0x81, 0x02},
       {false, 0, 0, 0xFFFF, 0, 0}},
      {"four-byte usage carries its page", {0x0B, 0x01, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0xC0},
       {false, 0x0C, 0x01, 0, 0, 0}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    // Tags each failure with the case's name, since one loop checks every case.
    SCOPED_TRACE(c.name);
    const ReportDescriptorSummary s = SummarizeReportDescriptor(c.descriptor);
    EXPECT_EQ(s.numbered_reports, c.expected.numbered_reports);
    EXPECT_EQ(s.usage_page, c.expected.usage_page);
    EXPECT_EQ(s.usage, c.expected.usage);
    EXPECT_EQ(s.input_bytes, c.expected.input_bytes);
    EXPECT_EQ(s.output_bytes, c.expected.output_bytes);
    EXPECT_EQ(s.feature_bytes, c.expected.feature_bytes);
  }
}

// Every cut of a real descriptor and random bytes are read without reading past the end (the
// sanitizer builds check that) and without growing past the caps' limits.
TEST(ReportDescriptorTest, AnyBytesAreSafe) {
  // Includes the empty prefix and the full descriptor, so every cut point between and inside items
  // is read.
  for (std::size_t size = 0; size <= kBoardReportDescriptor.size(); ++size) {
    SummarizeReportDescriptor(std::span(kBoardReportDescriptor.data(), size));
  }
  // The fixed seed makes the random inputs the same on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 63 bytes.
    Bytes bytes(random() % 64);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const auto s = SummarizeReportDescriptor(bytes);
    EXPECT_LE(s.input_bytes, 0xFFFFu);
    EXPECT_LE(s.output_bytes, 0xFFFFu);
  }
}

}  // namespace
}  // namespace hidsys
