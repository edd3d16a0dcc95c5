/*
 * Checks the board protocol helpers one case table at a time. The tables cover which vendor and
 * product pair names the board, and how the kind byte and length of an input report pick its kind.
 * They also cover how a temperature report decodes to two readings, how a button report maps bits
 * to buttons, and how LED states become the two-byte output report. Each table runs every row
 * through its function and compares the result with the expected value.
 */
#include "protocol/board.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BoardIdentity, MatchesVendorAndProductOnly) {
  EXPECT_TRUE(board::IsBoard(0xAAAA, 0xEF22));
  EXPECT_FALSE(board::IsBoard(0xAAAA, 0xEF23));
  // The pair is order-sensitive: the same two ids swapped do not name the board.
  EXPECT_FALSE(board::IsBoard(0xEF22, 0xAAAA));
  EXPECT_FALSE(board::IsBoard(0xAAAB, 0xEF22));
}

TEST(ReportKind, FromKindByteAndLength) {
  struct Case { Bytes data; board::ReportKind kind; };
  // Kinds 1 and 2 both need at least three bytes, and bytes after the third are allowed. An
  // unknown kind byte, or a report that is too short, gives kNone.
  const Case cases[] = {
      {{1, 0x90, 0x01}, board::ReportKind::kTemperature},
      {{2, 0x3F, 0x00}, board::ReportKind::kButtons},
      {{2, 0x3F, 0x00, 0x99}, board::ReportKind::kButtons},
      {{0, 0, 0}, board::ReportKind::kNone},
      {{3, 0, 0}, board::ReportKind::kNone},
      {{0xFF, 0, 0}, board::ReportKind::kNone},
      {{1, 0x90}, board::ReportKind::kNone},  // too short to carry a temperature
      {{2}, board::ReportKind::kNone},
      {{}, board::ReportKind::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(board::KindOf(c.data), c.kind) << c.data.size();
}

TEST(Temperature, BothReadingsOfTheRawValue) {
  struct Case { std::uint8_t low, high; float pyrola, ketrel; };
  // The raw value is read low byte first. For example, 0x90, 0x01 is 0x0190 = 400, and 400 / 16 =
  // 25.0. 0xFFF0 is -16 when signed, giving -1.0, but 65520 when unsigned, giving 4095.0.
  const Case cases[] = {
      {0x90, 0x01, 25.0f, 25.0f},
      {0xF0, 0xFF, -1.0f, 4095.0f},
      {0x00, 0x80, -2048.0f, 2048.0f},
      {0xFF, 0xFF, -0.0625f, 4095.9375f},
      {0x00, 0x00, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    const Bytes data{1, c.low, c.high};
    const auto raw = board::DecodeTemperature(data);
    ASSERT_TRUE(raw);
    EXPECT_EQ(board::ToCelsius(raw->AsSigned()), c.pyrola);
    EXPECT_EQ(board::ToCelsius(raw->AsUnsigned()), c.ketrel);
  }
  // A report of another kind, or one cut short, decodes to nothing.
  EXPECT_FALSE(board::DecodeTemperature(Bytes{2, 0x90, 0x01}));
  EXPECT_FALSE(board::DecodeTemperature(Bytes{1, 0x90}));
}

TEST(Buttons, BitKMinusOneIsButtonK) {
  using S = board::ButtonStates;
  struct Case { std::uint8_t bits; S up; };
  // A set bit means the button is up. 0x2A sets bits 1, 3 and 5, so buttons 2, 4 and 6 are up.
  // 0xC0 sets only bits 6 and 7, which are ignored, so all six read down.
  const Case cases[] = {
      {0x3F, {true, true, true, true, true, true}},
      {0x00, {false, false, false, false, false, false}},
      {0x01, {true, false, false, false, false, false}},
      {0xC0, {false, false, false, false, false, false}},
      {0x2A, {false, true, false, true, false, true}},
      {0x15, {true, false, true, false, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board::DecodeButtons(Bytes{2, c.bits, 0}), c.up) << int{c.bits};
  }
  EXPECT_FALSE(board::DecodeButtons(Bytes{1, 0x3F, 0}));
  EXPECT_FALSE(board::DecodeButtons(Bytes{2, 0x3F}));
}

TEST(LedReport, BitsAndBytes) {
  using L = board::LedStates;
  struct Case { L on; std::uint8_t byte1; };
  const Case cases[] = {
      {{true, true, true, true, true, true}, 0x3F},
      {{true, false, false, false, false, false}, 0x01},
      {{false, false, false, false, false, true}, 0x20},
      {{true, false, true, false, false, true}, 0x25},
      {{false, false, false, false, false, false}, 0x00},
  };
  for (const auto& c : cases) {
    // LED k is bit k - 1 of the second byte, and the first byte is 0x00 in every case. For LEDs 1,
    // 3 and 6 the byte is 0x01 | 0x04 | 0x20 = 0x25.
    const auto report = board::LedReport(board::LedBits(c.on));
    EXPECT_EQ(report[0], 0x00);
    EXPECT_EQ(report[1], c.byte1);
  }
  EXPECT_EQ(board::LedReport(0xFF)[1], 0x3F);  // bits 6 and 7 never reach the board
}

}  // namespace
