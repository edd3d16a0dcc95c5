/*
 * Tests ReadCsv and CsvLoad on CSV recordings written into a temporary folder. ReadCsv is called
 * directly on an open file, with a byte counter that it advances and an optional cancel flag. Its
 * CsvResult counts good and bad rows, gives the first bad line and holds a History of the
 * readings. CsvLoad reads a path on a thread of its own; the tests poll its Progress and take its
 * result, which is handed over once. Rows are made with board::csv::Row so they match what the
 * reader parses.
 */
#include "trend/csv_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "trend/file_open.hpp"
#include "tests/unit/trend/temp_folder.hpp"

namespace trend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed start time, so every row's time stamp is known in advance.
const Time kStart = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17}} + 15h + 40min;
const std::string kHeader(board::csv::Header());

// Row bytes 0, 1, low, 1 give raw low + 256: the default 0x90 gives 400, and 0xA0 gives 0x01A0,
// which is 416.
std::string Temperature(Millis after, std::uint8_t low = 0x90) {
  return board::csv::Row(
      board::ReadReport(kStart + after, std::vector<std::uint8_t>{0, 1, low, 1}));
}

class CsvFileTest : public ::testing::Test {
 protected:

  // Every call writes the same night.csv, replacing whatever was there.
  std::string Write(const std::string& text) {
    const std::string path = (folder_ / "night.csv").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The file is closed by fclose once the read returns, and progress_ restarts at zero for each
  // read.
  CsvResult Read(const std::string& text, const std::atomic<bool>* cancel = nullptr) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFile(Write(text), "rb"),
                                                               &std::fclose);
    EXPECT_TRUE(file);
    progress_ = 0;
    return ReadCsv(file.get(), &progress_, cancel);
  }

  testing::TempFolder folder_;
  // Bytes that the reader reports as consumed.
  std::atomic<std::uint64_t> progress_{0};
};

TEST_F(CsvFileTest, BadRowsAreCountedAndTheGoodOnesKept) {
  const std::string good = Temperature(0ms);
  struct Case {
    const char* what;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"garbage", "hello, world"},
      {"binary", std::string("\x01\xFF\0\x7F", 4)},
      {"a cell missing", good.substr(0, good.rfind(','))},
      {"a cell too many", good + ","},
      {"temperature disagrees with bytes",
       "2026-12-17T15:40:00.000Z,temperature,99.0,400,,,,,,,00 01 90 01"},
      {"kind disagrees with bytes", "2026-12-17T15:40:00.000Z,buttons,25.0,400,,,,,,,00 01 90 01"},
      {"button cell disagrees with bytes",
       "2026-12-17T15:40:00.000Z,buttons,,,1,0,0,0,0,0,00 02 3f 00"},
      {"no such day", "2026-02-30T15:40:00.000Z,temperature,25.0,400,,,,,,,00 01 90 01"},
      {"time without milliseconds", "2026-12-17T15:40:00Z,temperature,25.0,400,,,,,,,00 01 90 01"},
      {"bytes not hex", "2026-12-17T15:40:00.000Z,temperature,25.0,400,,,,,,,00 01 9g 01"},
      {"a header with a blank", kHeader + " "},
      {"a line too long for a row", std::string(100000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = kHeader + "\n" + Temperature(0ms) + "\n\n" + c.line + "\n" +
                             Temperature(10ms, 0xA0) + "\n" + c.line + "\n";
    const CsvResult result = Read(text);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.rows, 2u);
    EXPECT_EQ(result.bad_rows, 2u);
    EXPECT_EQ(result.first_bad_line, 4u);
    EXPECT_EQ(result.history->Readings(), 2u);
    // The latest temperature comes from the second good row, 0x01A0.
    EXPECT_EQ(result.history->LatestTemperature(), 0x01A0);
    // Progress ends at the size of the whole text, bad lines included.
    EXPECT_EQ(progress_.load(), text.size());
  }
}

TEST_F(CsvFileTest, LineEndsOfEitherKind) {
  const std::string a = Temperature(0ms), b = Temperature(10ms), c = Temperature(20ms, 0xA0);
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text holds three rows; a byte order mark, carriage returns, blank or whitespace-only
  // lines, and a missing header or final line end change nothing.
  const std::vector<Case> cases = {
      {"LF", kHeader + "\n" + a + "\n" + b + "\n" + c + "\n"},
      {"CRLF", kHeader + "\r\n" + a + "\r\n" + b + "\r\n" + c + "\r\n"},
      {"no line end at the end", kHeader + "\n" + a + "\n" + b + "\n" + c},
      {"CRLF, none at the end", kHeader + "\r\n" + a + "\r\n" + b + "\r\n" + c},
      {"byte order mark", "\xEF\xBB\xBF" + kHeader + "\n" + a + "\n" + b + "\n" + c + "\n"},
      {"blank lines", "\n" + kHeader + "\n\r\n  \n" + a + "\n\t\n" + b + "\n" + c + "\n\n"},
      {"no header", a + "\n" + b + "\n" + c + "\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const CsvResult result = Read(test.text);
    EXPECT_EQ(result.rows, 3u);
    EXPECT_EQ(result.bad_rows, 0u);
    EXPECT_EQ(result.first_bad_line, 0u);
    EXPECT_EQ(result.history->Readings(), 3u);
    EXPECT_EQ(result.history->LatestTemperature(), 0x01A0);
  }
}

TEST_F(CsvFileTest, ReportsOfUnknownKindOrShortAreReadButShowNothing) {
  const auto row = [](std::vector<std::uint8_t> bytes) {
    return board::csv::Row(board::ReadReport(kStart, bytes)) + "\n";
  };
  // A report of unknown kind, a report of two bytes and an empty report are each a good row, yet
  // none of them gives a reading.
  const CsvResult result = Read(kHeader + "\n" + row({0, 7, 1, 2}) + row({0, 1}) + row({}));
  EXPECT_EQ(result.rows, 3u);
  EXPECT_EQ(result.bad_rows, 0u);
  EXPECT_EQ(result.history->Readings(), 0u);
}

TEST_F(CsvFileTest, ARecordingAppendedToShowsAGapBetweenItsRuns) {
  // As `boardctl watch -o csv >> night.csv` run twice leaves it; headers and blank lines before
  // the first row mark no gap.
  const std::string first_run =
      kHeader + "\n\n" + kHeader + "\n" + Temperature(0ms) + "\n" + Temperature(1s) + "\n";
  const std::string second_run = Temperature(60s, 0xA0) + "\n" + Temperature(61s, 0xA0) + "\n";
  // The same four rows, with and without repeated headers between the two runs; only headers that
  // come after rows mark a gap.
  for (const bool appended : {true, false}) {
    SCOPED_TRACE(appended ? "appended" : "one run");
    const std::string text =
        first_run + (appended ? kHeader + "\n" + kHeader + "\n" : "") + second_run;
    const CsvResult result = Read(text);
    EXPECT_EQ(result.rows, 4u);
    EXPECT_EQ(result.bad_rows, 0u);
    const History& history = *result.history;
    EXPECT_FALSE(history.Absent());
    EXPECT_EQ(history.First(), kStart);
    EXPECT_EQ(history.Last(), kStart + 61s);
    // 64 s over 16 columns is 4 s each: rows at 0 s and 1 s fall in column 0, rows at 60 s and 61
    // s in column 15, and columns 1 to 14 lie in the gap.
    const auto columns = history.Columns(kStart, kStart + 64s, 16);  // 4 s each
    EXPECT_TRUE(columns[0].has_temperature);
    EXPECT_TRUE(columns[15].has_temperature);
    for (int k = 1; k < 15; ++k) EXPECT_EQ(columns[k].absent, appended) << "column " << k;
  }
}

TEST_F(CsvFileTest, RowsAcrossManyReadsAreReadWhole) {
  // Rows of several lengths over many of the reader's chunks, each an edge somewhere in a row.
  std::string text = kHeader + "\n";
  // Line ends alternate and every third report is a button report, so rows of differing lengths
  // fall across the reader's chunk edges.
  const int count = 20000;
  for (int k = 0; k < count; ++k) {
    const std::uint8_t kind = k % 3 == 0 ? 2 : 1;
    text += board::csv::Row(board::ReadReport(
                kStart + Millis(k), std::vector<std::uint8_t>{0, kind, static_cast<std::uint8_t>(k),
                                                              static_cast<std::uint8_t>(k >> 8)})) +
            (k % 2 ? "\r\n" : "\n");
  }
  const CsvResult result = Read(text);
  EXPECT_EQ(result.rows, static_cast<std::size_t>(count));
  EXPECT_EQ(result.bad_rows, 0u);
  // Button reports count as readings too, so the readings equal the rows.
  EXPECT_EQ(result.history->Readings(), static_cast<std::size_t>(count));
  EXPECT_EQ(result.history->Last(), kStart + Millis(count - 1));
  EXPECT_EQ(progress_.load(), text.size());
}

TEST_F(CsvFileTest, ACancelledReadEndsEarly) {
  std::string text = kHeader + "\n";
  for (int k = 0; k < 1000; ++k) text += Temperature(Millis(k)) + "\n";
  // Cancelled before the read begins: no rows are kept, no error is set, and the file is not read
  // to its end.
  const std::atomic<bool> cancel{true};
  const CsvResult result = Read(text, &cancel);
  EXPECT_EQ(result.rows, 0u);
  EXPECT_EQ(result.error, "");
  EXPECT_LT(progress_.load(), text.size());
}

TEST_F(CsvFileTest, ALoadReachesTheWholeFileAndGivesItsResultOnce) {
  std::string text = kHeader + "\n";
  for (int k = 0; k < 5000; ++k) text += Temperature(Millis(k * 10)) + "\n";
  text += "not a row\n";
  CsvLoad load(Write(text));
  EXPECT_EQ(load.path(), (folder_ / "night.csv").string());
  std::optional<CsvResult> result;
  for (int wait = 0; wait < 6000 && !result; ++wait) {  // up to a minute on a loaded machine
    const double progress = load.Progress();
    EXPECT_GE(progress, 0.0);
    EXPECT_LE(progress, 1.0);
    result = load.TakeResult();
    // Once progress reaches 1.0, the result must already be there to take.
    if (progress == 1.0) {
      ASSERT_TRUE(result) << "all read, yet no result to take";
    }
    if (!result) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(load.Progress(), 1.0);
  EXPECT_EQ(result->error, "");
  EXPECT_EQ(result->rows, 5000u);
  EXPECT_EQ(result->bad_rows, 1u);
  EXPECT_EQ(result->first_bad_line, 5002u);
  ASSERT_TRUE(result->history);
  EXPECT_EQ(result->history->Readings(), 5000u);
  // A second take gives nothing, because the result is handed over once.
  EXPECT_FALSE(load.TakeResult());
}

TEST_F(CsvFileTest, AFileThatCannotBeReadGivesTheSystemsReason) {
  struct Case {
    std::string path;
    int error;
  };
  std::vector<Case> cases = {{(folder_ / "missing.csv").string(), ENOENT}};
#ifndef _WIN32
  cases.push_back({folder_.string(), EISDIR});  // opens, then every read fails
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CsvLoad load(c.path);
    std::optional<CsvResult> result;
    for (int wait = 0; wait < 6000 && !result; ++wait) {
      result = load.TakeResult();
      if (!result) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(result);
    // The error text is strerror of the system's error number.
    EXPECT_EQ(result->error, std::strerror(c.error));
    EXPECT_EQ(result->rows, 0u);
    ASSERT_TRUE(result->history);
    // Progress reaches 1.0 on failure as well, and a history is still given.
    EXPECT_EQ(load.Progress(), 1.0);
  }
}

TEST_F(CsvFileTest, ALoadEndedEarlyStopsItsThread) {
  // Destroyed at once, while it reads: the destructor cancels and joins, for the sanitizers.
  std::string text = kHeader + "\n";
  for (int k = 0; k < 50000; ++k) text += Temperature(Millis(k)) + "\n";
  const std::string path = Write(text);
  for (int k = 0; k < 20; ++k) CsvLoad load(path);
}

}  // namespace
}  // namespace trend
