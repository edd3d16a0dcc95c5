// Reading a recorded CSV file (Trend's own or `boardctl watch -o csv`'s) into a History, on a
// thread of its own so that a file of millions of rows never holds up the window.
//
// Header lines and blank lines are skipped; a header after the first row starts another stretch
// of recording, which the history shows with a gap before it. A row that does not parse is
// skipped and counted, and the first such line's number (counting from 1) is kept for the
// message. Rows of unknown kind or too short are read but add nothing to the plot.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "trend/history.hpp"

namespace trend {

struct CsvResult {
  std::unique_ptr<History> history;
  std::size_t rows = 0;             // rows read as reports
  std::size_t bad_rows = 0;         // rows that did not parse
  std::size_t first_bad_line = 0;   // 0 when every row parsed
  std::string error;                // the file could not be read (the system's reason), else empty
};

// Reads `in` (opened in binary mode) to its end into a History of `buckets_per_level`.
// `progress`, when given, is set to the bytes consumed so far; `cancel`, when given and set, ends
// the read early (the result then holds what was read).
CsvResult ReadCsv(std::FILE* in, std::atomic<std::uint64_t>* progress = nullptr,
                  const std::atomic<bool>* cancel = nullptr,
                  std::size_t buckets_per_level = kDefaultBucketsPerLevel);

// A file being read on a thread of its own. The UI thread polls it; destruction cancels the read
// and waits for the thread.
class CsvLoad {
 public:
  explicit CsvLoad(std::string path);
  ~CsvLoad();
  CsvLoad(const CsvLoad&) = delete;
  CsvLoad& operator=(const CsvLoad&) = delete;

  const std::string& path() const { return path_; }
  // The share of the file read so far, 0 to 1.
  double Progress() const;
  // The result once the thread is done, exactly once; nothing before that.
  std::optional<CsvResult> TakeResult();

 private:
  const std::string path_;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<std::uint64_t> done_bytes_{0};
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::optional<CsvResult> result_;  // under mutex_
  bool taken_ = false;               // under mutex_
  std::thread thread_;
};

}  // namespace trend
