/*
 * Checks the report log, which moves a report through three functions. ReadReport turns the bytes
 * of one received report, with a time, into a logged report; board::csv::Row writes that report as
 * one CSV line; ParseRow reads such a line back. A row read back must equal the report it came
 * from and must agree with its own byte column, so a row with an edited value, kind or byte is
 * refused. Times are UTC with millisecond precision and round-trip through ParseTime and
 * FormatTime.
 */
#include "protocol/report_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono;

// Parsed once when the program loads; every row in the first test starts with this time.
const board::LogTime kTime = *board::ParseTime("2026-12-17T15:40:01.123Z");

TEST(ReportLog, DecodesAsTheProtocolDoesAndNeverOverOtherBytes) {
  struct Case {
    Bytes bytes;
    board::LoggedKind kind;
    std::string row_tail;  // the row behind the time
  };
  // Here the bytes carry a leading 0 before the kind byte. Temperatures use the signed reading, so
  // 0xFFF0 logs -1.0 with raw 65520. Button cells read 1 for a down button: 0xD5 sets bits 0, 2
  // and 4 of the low six, so it logs 0,1,0,1,0,1.
  const Case cases[] = {
      {{0, 1, 0x90, 0x01}, board::LoggedKind::kTemperature,
       "temperature,25.0,400,,,,,,,00 01 90 01"},
      {{0, 1, 0xF0, 0xFF}, board::LoggedKind::kTemperature,
       "temperature,-1.0,65520,,,,,,,00 01 f0 ff"},
      {{0, 1, 0xFF, 0xFF}, board::LoggedKind::kTemperature,
       "temperature,-0.0625,65535,,,,,,,00 01 ff ff"},
      // Button k is down when its bit is clear; bits 6 and 7 are ignored.
      {{0, 2, 0xD5, 0x00}, board::LoggedKind::kButtons, "buttons,,,0,1,0,1,0,1,00 02 d5 00"},
      {{0, 7, 0x01, 0x02}, board::LoggedKind::kUnknown, "unknown,,,,,,,,,00 07 01 02"},
      {{0, 1, 0x90}, board::LoggedKind::kShort, "short,,,,,,,,,00 01 90"},
      {{0}, board::LoggedKind::kShort, "short,,,,,,,,,00"},
      {{}, board::LoggedKind::kShort, "short,,,,,,,,,"},
  };
  for (const auto& c : cases) {
    const auto report = board::ReadReport(kTime, c.bytes);
    EXPECT_EQ(report.kind, c.kind) << c.row_tail;
    // Only a temperature report carries a temperature, and only a buttons report carries button
    // states.
    EXPECT_EQ(report.temperature.has_value(), c.kind == board::LoggedKind::kTemperature);
    EXPECT_EQ(report.buttons_up.has_value(), c.kind == board::LoggedKind::kButtons);
    const std::string row = board::csv::Row(report);
    EXPECT_EQ(row, "2026-12-17T15:40:01.123Z," + c.row_tail);
    EXPECT_EQ(board::csv::ParseRow(row), std::optional(report)) << row;
    EXPECT_EQ(board::csv::ParseRow(row + "\r"), std::optional(report)) << "a row with a CRLF line end";
  }
}

TEST(ReportLog, HeaderNamesEveryColumnWithItsUnit) {
  const std::string header(board::csv::Header());
  const std::string row = board::csv::Row(board::ReadReport(kTime, Bytes{0, 1, 0, 0}));
  // The header has the same number of columns as a row, so their comma counts must match.
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), std::count(row.begin(), row.end(), ','));
  EXPECT_NE(header.find("time (UTC)"), std::string::npos);
  EXPECT_NE(header.find("temperature (degC)"), std::string::npos);
  // The header itself does not parse as a row.
  EXPECT_FALSE(board::csv::ParseRow(header));
}

TEST(ReportLog, RefusesRowsThatDisagreeWithTheirBytesOrAreMalformed) {
  const char* rows[] = {
      "",
      "2026-12-17T15:40:01.123Z,temperature,26.0,400,,,,,,,00 01 90 01",  // value edited
      "2026-12-17T15:40:01.123Z,buttons,25.0,400,,,,,,,00 01 90 01",      // kind edited
      "2026-12-17T15:40:01.123Z,temperature,25.0,400,,,,,,,00 01 90 1",   // odd digit
      "2026-12-17T15:40:01.123Z,temperature,25.0,400,,,,,,,00 01 90 01 ",
      "2026-12-17 15:40:01.123Z,temperature,25.0,400,,,,,,,00 01 90 01",
      "2026-02-30T15:40:01.123Z,temperature,25.0,400,,,,,,,00 01 90 01",
      "2026-12-17T15:40:01.123Z,temperature,25.0,400,,,,,,00 01 90 01",   // a cell short
  };
  // Each row differs from a valid one by a single change, and ParseRow must refuse every one of
  // them.
  for (const char* row : rows) EXPECT_FALSE(board::csv::ParseRow(row)) << row;
}

TEST(ReportLog, TimesRoundTripInMilliseconds) {
  const char* texts[] = {"1970-01-01T00:00:00.000Z", "2026-12-17T15:40:01.123Z",
                         "2024-02-29T23:59:59.999Z"};
  for (const char* text : texts) {
    const auto time = board::ParseTime(text);
    ASSERT_TRUE(time) << text;
    EXPECT_EQ(board::FormatTime(*time), text);
  }
  // The milliseconds survive parsing: kTime lies 123 ms past its whole second.
  EXPECT_EQ(kTime.time_since_epoch() % 1000ms, 123ms);
  // Hour 24, a missing Z, a one-digit month and a non-digit in the fraction must each be refused.
  for (const char* bad : {"2026-12-17T24:00:00.000Z", "2026-12-17T15:40:01.123", "2026-1-17T15:40:01.123Z",
                          "2026-12-17T15:40:01.12xZ"}) {
    EXPECT_FALSE(board::ParseTime(bad)) << bad;
  }
}

}  // namespace
