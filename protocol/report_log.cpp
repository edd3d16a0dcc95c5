/*
 * Turns input reports into log entries and CSV rows, and reads such rows back. ReadReport strips
 * the report id and decodes the rest with board's decoders. Row formats each cell with the Format
 * helpers. ParseRow rebuilds a report from the time and bytes cells alone and accepts the line
 * only when Row gives back the very same text.
 */
#include "protocol/report_log.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace board {
namespace {

// Indexed by LoggedKind's value, so the order must stay that of the enum: KindName reads by index
// and KindFromName casts the index back.
constexpr std::array<std::string_view, 4> kKindNames = {"temperature", "buttons", "unknown",
                                                        "short"};

// Digits of a fixed-width decimal field; nothing unless every character is a digit.
std::optional<int> Digits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<double> LoggedReport::Celsius() const {
  if (!temperature) return std::nullopt;
  return ToCelsius(temperature->AsSigned());
}

LoggedReport ReadReport(LogTime time, std::span<const std::uint8_t> bytes) {
  LoggedReport report;
  report.time = time;
  report.bytes.assign(bytes.begin(), bytes.end());
  // An empty read stays empty and so becomes kShort below; otherwise the report id byte is
  // skipped.
  const auto data = bytes.empty() ? bytes : bytes.subspan(1);  // behind the report id
  switch (KindOf(data)) {
    case ReportKind::kTemperature:
      report.kind = LoggedKind::kTemperature;
      report.temperature = DecodeTemperature(data);
      break;
    case ReportKind::kButtons:
      report.kind = LoggedKind::kButtons;
      report.buttons_up = DecodeButtons(data);
      break;
    case ReportKind::kNone:
      // Too short to carry a kind byte and its payload, or a kind byte of no known meaning.
      report.kind = data.size() < 3 ? LoggedKind::kShort : LoggedKind::kUnknown;
      break;
  }
  return report;
}

std::string_view KindName(LoggedKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<LoggedKind> KindFromName(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<LoggedKind>(i);
  }
  return std::nullopt;
}

std::string FormatTime(LogTime time) {
  using namespace std::chrono;
  // floor rather than a cast, so a time before 1970 still lands on its own day with a non-negative
  // time of day.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[32];
  // Fixed-width fields give the 24 characters ParseTime insists on; at millisecond precision
  // subseconds counts 0..999.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  return text;
}

std::optional<LogTime> ParseTime(std::string_view text) {
  using namespace std::chrono;
  // 2026-12-17T15:40:01.123Z
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  const auto y = Digits(text.substr(0, 4)), mo = Digits(text.substr(5, 2)),
             d = Digits(text.substr(8, 2)), h = Digits(text.substr(11, 2)),
             mi = Digits(text.substr(14, 2)), s = Digits(text.substr(17, 2)),
             ms = Digits(text.substr(20, 3));
  // Digits accepts any digits, so hours, minutes and seconds are bounded here; month and day are
  // left to date.ok(), which also refuses 2026-02-30.
  if (!y || !mo || !d || !h || !mi || !s || !ms || *h > 23 || *mi > 59 || *s > 59) {
    return std::nullopt;
  }
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  return LogTime{sys_days{date}} + hours{*h} + minutes{*mi} + seconds{*s} + milliseconds{*ms};
}

std::string FormatCelsius(double celsius) {
  // A sixteenth of a degree needs four decimals at most; trailing zeros go, down to one decimal.
  char text[32];
  // For a multiple of 1/16, four decimals are exact: 25.0 prints 25.0000 and is cut to 25.0, while
  // -0.0625 keeps all four.
  std::snprintf(text, sizeof text, "%.4f", celsius);
  std::string out(text);
  while (out.size() > 2 && out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();
  return out;
}

std::string FormatBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::uint8_t byte : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> ParseBytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // Each byte is two hex digits followed by a blank unless it ends the text, so "0" and "000"
    // are refused here.
    if (i + 2 > text.size() || (i + 2 < text.size() && text[i + 2] != ' ')) return std::nullopt;
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  // A trailing blank ends the loop without a further pair, so it is refused here; an empty text
  // gives no bytes.
  if (!text.empty() && text.back() == ' ') return std::nullopt;
  return bytes;
}

namespace csv {

std::string_view Header() {
  return "time (UTC),kind,temperature (degC),temperature raw (0..65535),button 1 (1 = down),"
         "button 2 (1 = down),button 3 (1 = down),button 4 (1 = down),button 5 (1 = down),"
         "button 6 (1 = down),bytes (hex)";
}

std::string Row(const LoggedReport& report) {
  std::string row = FormatTime(report.time);
  row += ',';
  row += KindName(report.kind);
  row += ',';
  if (report.temperature) {
    row += FormatCelsius(*report.Celsius());
    row += ',';
    row += std::to_string(report.temperature->AsUnsigned());
  } else {
    // No temperature: the separator alone leaves both temperature cells empty.
    row += ',';
  }
  for (int k = 0; k < kButtonCount; ++k) {
    row += ',';
    // Up is written 0 and down 1, as the header's "1 = down" says; rows without buttons leave all
    // six cells empty.
    if (report.buttons_up) row += (*report.buttons_up)[k] ? '0' : '1';
  }
  row += ',';
  row += FormatBytes(report.bytes);
  return row;
}

std::optional<LoggedReport> ParseRow(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto first_comma = line.find(',');
  // The bytes cell is last and holds no comma, so the last comma bounds it; the header and a blank
  // line fail here or in ParseTime.
  const auto last_comma = line.rfind(',');
  if (first_comma == std::string_view::npos) return std::nullopt;
  const auto time = ParseTime(line.substr(0, first_comma));
  const auto bytes = ParseBytes(line.substr(last_comma + 1));
  if (!time || !bytes) return std::nullopt;
  // Kind, temperature and buttons come from the bytes only; the cells in between are never parsed.
  LoggedReport report = ReadReport(*time, *bytes);
  // Every other cell must say what the bytes say.
  if (Row(report) != line) return std::nullopt;
  return report;
}

}  // namespace csv
}  // namespace board
