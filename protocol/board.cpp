/*
 * Decodes the board's input report data and encodes its LED output report. Each decoder first asks
 * KindOf, so the span's length and the kind byte are checked before any payload byte is read.
 */
#include "protocol/board.hpp"

namespace board {
namespace {

constexpr std::uint8_t kKindTemperature = 1;
constexpr std::uint8_t kKindButtons = 2;
constexpr std::size_t kMinimumDataLength = 3;  // kind byte and two payload bytes

}  // namespace

ReportKind KindOf(std::span<const std::uint8_t> data) {
  // The length is checked before the kind byte, so [01 90] is kNone even though 1 names a
  // temperature.
  if (data.size() < kMinimumDataLength) return ReportKind::kNone;
  switch (data[0]) {
    case kKindTemperature: return ReportKind::kTemperature;
    case kKindButtons: return ReportKind::kButtons;
    default: return ReportKind::kNone;
  }
}

std::optional<RawTemperature> DecodeTemperature(std::span<const std::uint8_t> data) {
  if (KindOf(data) != ReportKind::kTemperature) return std::nullopt;
  // Low byte first: [01 90 01] gives 0x0190 = 400, which ToCelsius makes 25.0.
  return RawTemperature{static_cast<std::uint16_t>(data[1] | (data[2] << 8))};
}

ButtonStates ButtonsFromBits(std::uint8_t button_bits) {
  ButtonStates up{};
  for (int k = 0; k < kButtonCount; ++k) up[k] = ((button_bits >> k) & 1) != 0;
  return up;
}

std::optional<ButtonStates> DecodeButtons(std::span<const std::uint8_t> data) {
  if (KindOf(data) != ReportKind::kButtons) return std::nullopt;
  return ButtonsFromBits(data[1]);
}

std::uint8_t LedBits(const LedStates& on) {
  std::uint8_t bits = 0;
  for (int k = 0; k < kLedCount; ++k) {
    if (on[k]) bits = static_cast<std::uint8_t>(bits | (1u << k));
  }
  return bits;
}

std::array<std::uint8_t, kLedReportLength> LedReport(std::uint8_t led_bits) {
  // Report id 0, then only the low six bits, one per LED.
  return {0x00, static_cast<std::uint8_t>(led_bits & 0x3F)};
}

}  // namespace board
