// A recording: the board's reports as CSV rows (protocol/report_log.hpp), each written and
// flushed as it comes, so that a program killed at any moment loses at most the row under way.
//
// A header line starts the file, and again each time the board comes back after an absence
// (Resume()): a reader takes a header inside the file as the start of another stretch of
// recording, with a gap before it. `boardctl watch -o csv >> file` leaves the same mark between
// two runs.
//
// Not thread-safe: one thread at a time (the caller keeps it behind its own lock).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "protocol/report_log.hpp"

namespace trend {

class Recorder {
 public:
  // Creates or truncates `path` and writes the header. Nothing, with the system's reason in
  // `reason`, when it cannot.
  static std::optional<Recorder> Create(const std::string& path, std::string& reason);

  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&&) noexcept = default;
  ~Recorder();

  // One row, flushed. False with the system's reason (no space left, ...) when the row did not
  // reach the file whole; the recording is then over and later calls fail too.
  bool Write(const board::LoggedReport& report, std::string& reason);
  // The board came back after an absence: a header line marks the gap.
  bool Resume(std::string& reason);

  const std::string& path() const { return path_; }
  std::size_t rows() const { return rows_; }

 private:
  struct Closer {
    void operator()(std::FILE* file) const;
  };
  Recorder(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  bool Put(std::string line, std::string& reason);

  std::string path_;
  std::unique_ptr<std::FILE, Closer> file_;
  std::size_t rows_ = 0;
  int error_ = 0;  // errno of the failure that ended the recording, 0 while it goes on
};

}  // namespace trend
