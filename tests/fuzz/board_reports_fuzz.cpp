// The board's report decoders and Pyrola's temperature text, on any data behind a report id.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/board.hpp"
#include "pyrola/temperature_text.hpp"
#include "tests/fuzz/check.hpp"

namespace {

// "-12.3 °C": an optional sign, digits, a point, one digit, then " °C" (Latin-1 degree sign);
// gives the value in tenths.
bool ParseTenths(const std::string& text, long& tenths) {
  const std::string unit = " \xB0" "C";
  if (text.size() < unit.size() ||
      text.compare(text.size() - unit.size(), unit.size(), unit) != 0) {
    return false;
  }
  const std::string number = text.substr(0, text.size() - unit.size());
  const std::size_t start = !number.empty() && number[0] == '-' ? 1 : 0;
  const std::size_t point = number.find('.');
  if (point == std::string::npos || point == start || point + 2 != number.size()) return false;
  long magnitude = 0;
  for (std::size_t i = start; i < number.size(); ++i) {
    if (i == point) continue;
    if (number[i] < '0' || number[i] > '9') return false;
    magnitude = magnitude * 10 + (number[i] - '0');
  }
  tenths = start == 1 ? -magnitude : magnitude;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const board::ReportKind kind = board::KindOf(bytes);
  const auto raw = board::DecodeTemperature(bytes);
  const auto buttons = board::DecodeButtons(bytes);
  FUZZ_CHECK(raw.has_value() == (kind == board::ReportKind::kTemperature));
  FUZZ_CHECK(buttons.has_value() == (kind == board::ReportKind::kButtons));
  FUZZ_CHECK(kind == board::ReportKind::kNone || size >= 3);

  if (raw) {
    FUZZ_CHECK(raw->AsUnsigned() == (bytes[1] | bytes[2] << 8));
    const float celsius = board::ToCelsius(raw->AsSigned());
    FUZZ_CHECK(celsius * 16.0f == static_cast<float>(raw->AsSigned()));  // exact
    const auto text = pyrola::TemperatureText(celsius);
    FUZZ_CHECK(text.has_value() == (celsius > -50.0f && celsius <= 125.0f));
    if (text) {
      long tenths = 0;
      FUZZ_CHECK(ParseTenths(*text, tenths));
      // One decimal: within half a tenth of the exact value, and a value halfway between two
      // tenths (such as 0.25 degrees) rounded away from zero.
      const double exact = raw->AsSigned() * 10.0 / 16.0;
      FUZZ_CHECK(std::fabs(tenths - exact) <= 0.5);
      if (std::fabs(tenths - exact) == 0.5) FUZZ_CHECK(std::fabs(tenths) > std::fabs(exact));
    }
  }
  if (buttons) {
    board::LedStates up{};
    for (int k = 0; k < board::kButtonCount; ++k) {
      FUZZ_CHECK((*buttons)[k] == (((bytes[1] >> k) & 1) != 0));
      up[k] = (*buttons)[k];
    }
    // The same bit layout back: what the LED report carries.
    const auto report = board::LedReport(board::LedBits(up));
    FUZZ_CHECK(report[0] == 0 && report[1] == (bytes[1] & 0x3F));
  }
  return 0;
}
