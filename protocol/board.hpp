// The demo board's identity and the layout of its reports.
//
// Input reports reach the hosts as [report id][kind][payload...]. The decoders here take the
// data bytes behind the report id, kind byte first, and never read past the span they are given:
// data shorter than the kind byte and its two payload bytes decodes as no report at all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace board {

inline constexpr std::uint16_t BOARD_VENDOR_ID = 0xAAAA;
inline constexpr std::uint16_t BOARD_PRODUCT_ID = 0xEF22;

inline constexpr int kButtonCount = 6;
inline constexpr int kLedCount = 6;
inline constexpr std::size_t kInputReportLength = 4;  // report id included
inline constexpr std::size_t kLedReportLength = 2;    // report id included

// True for the demo board, whatever its version number.
constexpr bool IsBoard(std::uint16_t vendor_id, std::uint16_t product_id) {
  return vendor_id == BOARD_VENDOR_ID && product_id == BOARD_PRODUCT_ID;
}

enum class ReportKind { kNone, kTemperature, kButtons };

// The kind byte's meaning; kNone for any other kind and for data too short to be a report.
ReportKind KindOf(std::span<const std::uint8_t> data);

// The 16-bit raw temperature in sixteenths of a degree. The panels disagree on its sign, so both
// readings are offered.
struct RawTemperature {
  std::uint16_t bits = 0;
  constexpr std::int16_t AsSigned() const { return static_cast<std::int16_t>(bits); }
  constexpr std::uint16_t AsUnsigned() const { return bits; }
  friend constexpr bool operator==(const RawTemperature&, const RawTemperature&) = default;
};

// The raw temperature of a temperature report (little-endian, low byte first).
std::optional<RawTemperature> DecodeTemperature(std::span<const std::uint8_t> data);

// Degrees Celsius from a raw temperature read either way; exact in single precision.
constexpr float ToCelsius(std::int32_t raw) { return static_cast<float>(raw) / 16.0f; }

// Button k (index k - 1) is up when bit k - 1 of the button bits is set; bits 6 and 7 are ignored.
using ButtonStates = std::array<bool, kButtonCount>;
ButtonStates ButtonsFromBits(std::uint8_t button_bits);
std::optional<ButtonStates> DecodeButtons(std::span<const std::uint8_t> data);

// LED k (index k - 1) on sets bit k - 1.
using LedStates = std::array<bool, kLedCount>;
std::uint8_t LedBits(const LedStates& on);
std::array<std::uint8_t, kLedReportLength> LedReport(std::uint8_t led_bits);

}  // namespace board
