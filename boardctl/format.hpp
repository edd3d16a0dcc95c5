// How boardctl shows boards and reports: text for people, JSON (one object a line, each with
// "format_version") and CSV (protocol/report_log.hpp) for programs.
#pragma once

#include <string>
#include <string_view>

#include "boards/boards.hpp"
#include "protocol/report_log.hpp"

namespace boardctl {

inline constexpr int kFormatVersion = 1;

std::string JsonString(std::string_view text);
std::string DeviceVersion(std::uint16_t version);  // bcdDevice 0x0100 -> "1.00"

// One board of `list`.
std::string BoardText(const boards::Board& board);
std::string BoardJson(const boards::Board& board);  // without the closing brace

// One report of `watch`.
std::string ReportText(const board::LoggedReport& report);
std::string ReportJson(const board::LoggedReport& report);

// The six buttons: "1 up  2 down ..." and ["up","down",...].
std::string ButtonsText(const board::ButtonStates& up);
std::string ButtonsJson(const board::ButtonStates& up);

}  // namespace boardctl
