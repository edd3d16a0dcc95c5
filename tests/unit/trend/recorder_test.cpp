/*
 * Tests Recorder, which writes board reports to a CSV file. Create truncates the file and writes
 * the header. Each Write appends one row that is readable on disk at once, and Resume writes the
 * header again to mark a gap. Every failure fills a reason string with the system's error text.
 * Reading the file back with ReadCsv must rebuild the same History. On POSIX, permissions,
 * /dev/full and a file size limit force failures, and after one failed write every later Write and
 * Resume fails with the same reason.
 */
#include "trend/recorder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "trend/csv_file.hpp"
#include "trend/file_open.hpp"
#include "tests/unit/trend/temp_folder.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

namespace trend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed start, so row timestamps and History's First and Last can be compared exactly; each
// report is placed at an offset from it.
const Time kStart = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17}} + 15h + 40min;

// ReadReport turns the raw bytes into a logged report stamped kStart + after; short or
// unknown-kind byte lists are still written as rows.
board::LoggedReport Report(Millis after, std::vector<std::uint8_t> bytes) {
  return board::ReadReport(kStart + after, bytes);
}

// Header and Row give a line without its ending, and the file holds each one followed by "\n".
std::string Line(std::string_view text) { return std::string(text) + "\n"; }

class RecorderTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return (folder_ / name).string(); }
  // Binary mode, so line endings are compared exactly as stored.
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testing::TempFolder folder_;
};

TEST_F(RecorderTest, EachRowIsInTheFileAsSoonAsItIsWritten) {
  const std::string path = PathOf("night.csv");
  // Text already in the file shows that Create truncates rather than appends.
  std::ofstream(path) << "an older recording\n";
  std::string reason;
  auto recorder = Recorder::Create(path, reason);
  ASSERT_TRUE(recorder) << reason;
  const std::string header = Line(board::csv::Header());
  EXPECT_EQ(Contents(path), header);  // truncated, and the header written through

  const auto temperature = Report(0ms, {0, 1, 0x90, 0x01});
  const auto buttons = Report(5ms, {0, 2, 0x3E, 0});
  // Reading the file while the recorder is still open checks that each row is flushed at once
  // rather than buffered until close.
  ASSERT_TRUE(recorder->Write(temperature, reason)) << reason;
  EXPECT_EQ(Contents(path), header + Line(board::csv::Row(temperature)));
  ASSERT_TRUE(recorder->Write(buttons, reason)) << reason;
  EXPECT_EQ(Contents(path),
            header + Line(board::csv::Row(temperature)) + Line(board::csv::Row(buttons)));
  EXPECT_EQ(recorder->rows(), 2u);
  EXPECT_EQ(recorder->path(), path);
}

TEST_F(RecorderTest, ARecordingReadsBackAsTheReportsWritten) {
  const std::string path = PathOf("night.csv");
  const std::vector<board::LoggedReport> reports = {
      Report(0ms, {0, 1, 0x90, 0x01}),     // 25 degrees
      Report(10ms, {0, 1, 0xF0, 0xFF}),    // -1 degree
      Report(20ms, {0, 2, 0x3F, 0}),       // every button up
      Report(30ms, {0, 2, 0x3A, 0}),       // buttons 1 and 3 down
      Report(40ms, {0, 9, 1, 2}),          // unknown kind
      Report(50ms, {0, 1}),                // short
      Report(1234ms, {0, 1, 0x80, 0x01}),  // 24 degrees
  };
  {
    // The recorder lives only in this block, so the file is closed before it is read back.
    std::string reason;
    auto recorder = Recorder::Create(path, reason);
    ASSERT_TRUE(recorder) << reason;
    for (const auto& report : reports) ASSERT_TRUE(recorder->Write(report, reason)) << reason;
  }
  // The fclose deleter closes the file even when an ASSERT returns early.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFile(path, "rb"), &std::fclose);
  ASSERT_TRUE(file);
  const CsvResult result = ReadCsv(file.get());
  EXPECT_EQ(result.error, "");
  // rows counts every line written, the unknown and the short report included, and bad_rows of 0
  // shows that the reader accepts both.
  EXPECT_EQ(result.rows, reports.size());
  EXPECT_EQ(result.bad_rows, 0u);
  const History& history = *result.history;
  EXPECT_EQ(history.Readings(), 5u);  // the unknown and the short report add nothing
  EXPECT_EQ(history.First(), kStart);
  EXPECT_EQ(history.Last(), kStart + 1234ms);
  // The last temperature report's bytes 0x80, 0x01 read low byte first as 0x0180, just as 0x90,
  // 0x01 give 0x0190 in columns[0].
  EXPECT_EQ(history.LatestTemperature(), 0x0180);
  // The last button report is 0x3A = 0b111010: bits 0 and 2 are clear, and those buttons read
  // false.
  EXPECT_EQ(history.LatestButtons(), (board::ButtonStates{false, true, false, true, true, true}));
  // Four columns over 40 ms are 10 ms wide, so the reports at 0, 10, 20 and 30 ms each land in
  // their own column.
  const auto columns = history.Columns(kStart, kStart + 40ms, 4);
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_EQ(columns[0].first, 0x0190);
  // 0xF0, 0xFF read as a signed 16-bit value give -16.
  EXPECT_EQ(columns[1].first, -16);
  // The 30 ms report's cleared bits 0 and 2 show up as set bits in presses.
  EXPECT_EQ(columns[3].presses, 0b000101);
}

TEST_F(RecorderTest, ResumeMarksAGapThatReadsBack) {
  const std::string path = PathOf("night.csv");
  const auto before = Report(0ms, {0, 1, 0x90, 0x01});
  const auto after = Report(10s, {0, 1, 0xA0, 0x01});
  std::string reason;
  {
    auto recorder = Recorder::Create(path, reason);
    ASSERT_TRUE(recorder) << reason;
    ASSERT_TRUE(recorder->Write(before, reason)) << reason;
    // Resume writes the header line again between the two rows; the reader takes that as a gap,
    // not as a bad row.
    ASSERT_TRUE(recorder->Resume(reason)) << reason;
    ASSERT_TRUE(recorder->Write(after, reason)) << reason;
    EXPECT_EQ(recorder->rows(), 2u);
  }
  const std::string header = Line(board::csv::Header());
  EXPECT_EQ(Contents(path),
            header + Line(board::csv::Row(before)) + header + Line(board::csv::Row(after)));

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFile(path, "rb"), &std::fclose);
  ASSERT_TRUE(file);
  const CsvResult result = ReadCsv(file.get());
  // Header lines are not counted as rows, the second header included.
  EXPECT_EQ(result.rows, 2u);
  EXPECT_EQ(result.bad_rows, 0u);
  // Eleven one-second columns: the reading at 0 s sits in column 0 and the one at 10 s in column 9
  // or 10. The columns between must stay empty, so the gap is not bridged.
  const auto columns = result.history->Columns(kStart, kStart + 11s, 11);
  // The history folds readings into buckets of up to a column's width: the second reading may
  // show a column early.
  for (int k = 1; k < 9; ++k) {
    EXPECT_TRUE(columns[k].absent) << "second " << k;
    EXPECT_FALSE(columns[k].has_temperature) << "second " << k;
  }
  EXPECT_TRUE(columns[0].has_temperature);
  EXPECT_TRUE(columns[9].has_temperature || columns[10].has_temperature);
}

TEST_F(RecorderTest, AFolderThatCannotTakeTheFileGivesTheSystemsReason) {
  // A plain file, so a path that goes through it fails with ENOTDIR on POSIX.
  std::ofstream(PathOf("a file")) << "not a folder";
  struct Case {
    std::string path;
    int error;
  };
  const std::vector<Case> cases = {
      {PathOf("missing/night.csv"), ENOENT},
#ifndef _WIN32
      {PathOf("a file/night.csv"), ENOTDIR},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string reason;
    EXPECT_FALSE(Recorder::Create(c.path, reason));
    // The reason must be exactly the text strerror gives for the expected errno.
    EXPECT_EQ(reason, std::strerror(c.error));
  }
}

#ifndef _WIN32

TEST_F(RecorderTest, AFolderWithoutWritePermissionGivesTheSystemsReason) {
  // Root ignores the folder's permission bits, so Create would succeed and the test means nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::create_directory(folder_ / "locked");
  // Read and search rights only: the folder can be entered but nothing can be created in it.
  fs::permissions(folder_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  std::string reason;
  EXPECT_FALSE(Recorder::Create(PathOf("locked/night.csv"), reason));
  EXPECT_EQ(reason, std::strerror(EACCES));
  // Write rights are restored so TempFolder can remove the folder.
  fs::permissions(folder_ / "locked", fs::perms::owner_all);
}

TEST_F(RecorderTest, AFullDeviceRefusesTheRecordingAndStays) {
  std::string reason;
  // /dev/full opens but refuses every write with ENOSPC, so Create fails when it writes the
  // header.
  EXPECT_FALSE(Recorder::Create("/dev/full", reason));
  EXPECT_EQ(reason, std::strerror(ENOSPC));
  struct stat status {};
  ASSERT_EQ(stat("/dev/full", &status), 0);
  // The path is still the character device, so the failed Create neither removed nor replaced it.
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST_F(RecorderTest, AFailedWriteEndsTheRecording) {
  const std::string path = PathOf("night.csv");
  std::string reason;
  auto recorder = Recorder::Create(path, reason);
  ASSERT_TRUE(recorder) << reason;
  // A file size limit refuses the rows past it, as a full disk does; once lifted, the file
  // could take more, but the recording stays over.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of ending the
  // process.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Only the soft limit is lowered, which lets setrlimit raise it again afterwards without
  // privilege.
  limited.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::size_t written = 0;
  // The cap of 100 keeps the loop finite should writes keep succeeding; the loop stops at the
  // first failed Write.
  while (written < 100 && recorder->Write(Report(Millis(written), {0, 1, 0x90, 0x01}), reason)) {
    ++written;
  }
  // The limit and the handler are restored before the checks, so a failed check does not leave the
  // process limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_LT(written, 100u);
  EXPECT_EQ(reason, std::strerror(EFBIG));
  // Only the rows whose Write succeeded are counted.
  EXPECT_EQ(recorder->rows(), written);

  reason.clear();
  // With the limit lifted the file could grow, yet Write still fails and gives the first failure's
  // reason again.
  EXPECT_FALSE(recorder->Write(Report(1s, {0, 1, 0x90, 0x01}), reason));
  EXPECT_EQ(reason, std::strerror(EFBIG));
  reason.clear();
  EXPECT_FALSE(recorder->Resume(reason));
  EXPECT_EQ(reason, std::strerror(EFBIG));
  // Nothing reached the file past the limit.
  EXPECT_LE(Contents(path).size(), 1000u);
}

#endif

}  // namespace
}  // namespace trend
