// Trend's reader of recorded CSV files, on any bytes: whatever the file holds, it counts what it
// read the way a plain line-by-line parse does, and leaves a history whose columns make sense.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "protocol/report_log.hpp"
#include "tests/fuzz/check.hpp"
#include "trend/csv_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // fmemopen needs a byte
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      fmemopen(const_cast<std::uint8_t*>(data), size, "rb"), &std::fclose);
  FUZZ_CHECK(file);
  const trend::CsvResult result = trend::ReadCsv(file.get(), nullptr, nullptr, 16);
  FUZZ_CHECK(result.error.empty());
  FUZZ_CHECK(result.history);

  // The same file split with std::string_view, one line at a time.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t lines = 0, rows = 0, bad_rows = 0, first_bad_line = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lines;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (line == board::csv::Header()) continue;
    if (board::csv::ParseRow(line)) {
      ++rows;
    } else {
      ++bad_rows;
      if (first_bad_line == 0) first_bad_line = lines;
    }
  }
  FUZZ_CHECK(result.rows == rows);
  FUZZ_CHECK(result.bad_rows == bad_rows);
  FUZZ_CHECK(result.first_bad_line == first_bad_line);
  FUZZ_CHECK(result.rows + result.bad_rows <= lines);

  const trend::History& history = *result.history;
  FUZZ_CHECK(history.Readings() <= result.rows);
  FUZZ_CHECK(!history.Absent());  // every gap read ends at the next row
  const auto first = history.First(), last = history.Last();
  FUZZ_CHECK(first.has_value() == last.has_value());
  if (!first) return 0;
  FUZZ_CHECK(*first <= *last);
  for (const int count : {1, 7, 640}) {
    const auto columns = history.Columns(*first, *last + std::chrono::milliseconds(1), count);
    FUZZ_CHECK(columns.size() == static_cast<std::size_t>(count));
    for (const trend::Column& column : columns) {
      FUZZ_CHECK((column.presses | column.releases) < (1u << board::kButtonCount));
      if (column.has_temperature) {
        FUZZ_CHECK(column.low <= column.first && column.first <= column.high);
        FUZZ_CHECK(column.low <= column.last && column.last <= column.high);
      }
    }
  }
  return 0;
}
