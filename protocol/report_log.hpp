// One input report as a log line: what it is, its decoded values and its raw bytes, and the CSV
// row that holds it. The console tool writes these rows and a plot program reads them back, so
// the columns, the writer and the parser live here together.
//
// Columns (the header names their units):
//   time (UTC)                  ISO 8601 wall-clock time in milliseconds, 2026-12-17T15:40:01.123Z
//   kind                        temperature | buttons | unknown | short
//   temperature (degC)          the signed reading in degrees Celsius (temperature rows only)
//   temperature raw (0..65535)  the report's 16 raw bits, unsigned, as the board sent them
//   button 1 (1 = down) ...     six columns, 1 for a button held down, 0 for one up (button rows)
//   bytes (hex)                 the whole report, report id first, "00 01 90 01"
// Cells that do not apply to a row's kind are empty. A report of unknown kind or too short for
// its kind is logged by its bytes alone: nothing is decoded from bytes that are not a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/board.hpp"

namespace board {

using LogClock = std::chrono::system_clock;
using LogTime = std::chrono::time_point<LogClock, std::chrono::milliseconds>;

enum class LoggedKind { kTemperature, kButtons, kUnknown, kShort };

// An input report as read from the system: report id first.
struct LoggedReport {
  LogTime time{};
  LoggedKind kind = LoggedKind::kShort;
  std::optional<RawTemperature> temperature;  // temperature reports
  std::optional<ButtonStates> buttons_up;     // button reports: true for a button that is up
  std::vector<std::uint8_t> bytes;            // report id first

  // The signed reading in degrees Celsius.
  std::optional<double> Celsius() const;
  friend bool operator==(const LoggedReport&, const LoggedReport&) = default;
};

// Decodes `bytes` (report id first) as protocol/ does: an empty read or one without a kind byte
// and its two payload bytes is kShort, any other kind byte kUnknown.
LoggedReport ReadReport(LogTime time, std::span<const std::uint8_t> bytes);

std::string_view KindName(LoggedKind kind);
std::optional<LoggedKind> KindFromName(std::string_view name);

// "2026-12-17T15:40:01.123Z", and back (only that form is read).
std::string FormatTime(LogTime time);
std::optional<LogTime> ParseTime(std::string_view text);

// Degrees as the shortest exact decimal with at least one decimal place: "25.0", "-0.0625".
std::string FormatCelsius(double celsius);

// "00 01 90 01", and back (pairs of hex digits separated by single blanks).
std::string FormatBytes(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> ParseBytes(std::string_view text);

namespace csv {

// The header line, without its line end.
std::string_view Header();
// One row, without its line end.
std::string Row(const LoggedReport& report);
// A row read back: nothing for the header, a blank line, or a malformed row. The values are taken
// from the bytes column and checked against the decoded cells, so a row edited by hand into
// disagreement is refused rather than believed half.
std::optional<LoggedReport> ParseRow(std::string_view line);

}  // namespace csv
}  // namespace board
