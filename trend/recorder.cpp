#include "trend/recorder.hpp"

#include <cerrno>
#include <cstring>

#include "trend/file_open.hpp"

namespace trend {

void Recorder::Closer::operator()(std::FILE* file) const { std::fclose(file); }

std::optional<Recorder> Recorder::Create(const std::string& path, std::string& reason) {
  // Binary: "\n" line ends on every system, as boardctl writes them.
  std::FILE* file = OpenFile(path, "wb");
  if (!file) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  const bool regular = IsRegularFile(file);
  Recorder recorder(path, file);
  if (!recorder.Put(std::string(board::csv::Header()), reason)) {
    recorder.file_.reset();
    if (regular) RemoveFile(path);  // an empty file is no recording
    return std::nullopt;
  }
  return recorder;
}

Recorder::~Recorder() = default;

bool Recorder::Write(const board::LoggedReport& report, std::string& reason) {
  if (!Put(board::csv::Row(report), reason)) return false;
  ++rows_;
  return true;
}

bool Recorder::Resume(std::string& reason) {
  return Put(std::string(board::csv::Header()), reason);
}

bool Recorder::Put(std::string line, std::string& reason) {
  if (error_ == 0 && !file_) error_ = EBADF;  // moved from
  if (error_ == 0) {
    line += '\n';
    // One write and a flush per line: what a killed program leaves is whole lines, bar the last.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() ||
        std::fflush(file_.get()) != 0) {
      error_ = errno != 0 ? errno : EIO;
    }
  }
  if (error_ != 0) {
    reason = std::strerror(error_);
    return false;
  }
  return true;
}

}  // namespace trend
