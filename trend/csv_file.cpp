#include "trend/csv_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "trend/file_open.hpp"

namespace trend {
namespace {

constexpr std::size_t kChunkSize = std::size_t{1} << 16;
// Far longer than any row; a longer line is kept no further and counts as a bad row.
constexpr std::size_t kLongestLine = 4096;
// CsvLoad's size_ once its result is there to take.
constexpr std::uint64_t kResultThere = UINT64_MAX;

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Takes the file's lines one at a time into the result.
class LineReader {
 public:
  explicit LineReader(CsvResult& result) : result_(result) {}

  void Line(std::string_view line) {
    ++line_number_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (IsBlank(line)) return;
    if (line == board::csv::Header()) {
      // Another stretch of recording begins: a gap between the last row before and the next.
      if (last_time_) gap_ = true;
      return;
    }
    const auto report = board::csv::ParseRow(line);
    if (!report) {
      Bad();
      return;
    }
    if (gap_) {
      result_.history->BeginAbsence(*last_time_);
      result_.history->EndAbsence(std::max(*last_time_, report->time));
      gap_ = false;
    }
    result_.history->Add(*report);
    ++result_.rows;
    last_time_ = report->time;
  }
  // A line too long to be a row.
  void Overlong() {
    ++line_number_;
    Bad();
  }

 private:
  void Bad() {
    ++result_.bad_rows;
    if (result_.first_bad_line == 0) result_.first_bad_line = line_number_;
  }

  CsvResult& result_;
  std::size_t line_number_ = 0;
  std::optional<Time> last_time_;
  bool gap_ = false;
};

// Splits the bytes read into lines; a line that reaches over the end of a chunk is gathered in
// `partial_`, whose room is kept, so that rows are handed over without an allocation each.
class LineSplitter {
 public:
  explicit LineSplitter(LineReader& reader) : reader_(reader) {}

  void Feed(std::string_view bytes) {
    for (;;) {
      const auto end = bytes.find('\n');
      const auto line = bytes.substr(0, end);
      if (end == std::string_view::npos) {
        Gather(line);
        return;
      }
      if (!overlong_ && partial_.empty()) {
        reader_.Line(line);
      } else {
        Gather(line);
        Hand();
      }
      bytes.remove_prefix(end + 1);
    }
  }
  // The last line, when the file does not end with a line end.
  void Finish() {
    if (overlong_ || !partial_.empty()) Hand();
  }

 private:
  void Gather(std::string_view piece) {
    if (overlong_ || partial_.size() + piece.size() > kLongestLine) {
      overlong_ = true;
      partial_.clear();
    } else {
      partial_ += piece;
    }
  }
  void Hand() {
    if (overlong_) {
      reader_.Overlong();
    } else {
      reader_.Line(partial_);
    }
    partial_.clear();
    overlong_ = false;
  }

  LineReader& reader_;
  std::string partial_;
  bool overlong_ = false;
};

}  // namespace

CsvResult ReadCsv(std::FILE* in, std::atomic<std::uint64_t>* progress,
                  const std::atomic<bool>* cancel, std::size_t buckets_per_level) {
  CsvResult result;
  result.history = std::make_unique<History>(buckets_per_level);
  LineReader reader(result);
  LineSplitter splitter(reader);
  std::vector<char> buffer(kChunkSize);
  std::uint64_t consumed = 0;
  bool cancelled = false;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      cancelled = true;
      break;
    }
    errno = 0;
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
    if (got == 0) break;
    std::string_view bytes(buffer.data(), got);
    // A byte order mark, as some editors save text, is not part of the first line.
    if (consumed == 0 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    splitter.Feed(bytes);
    consumed += got;
    if (progress) progress->store(consumed, std::memory_order_relaxed);
  }
  if (std::ferror(in)) {
    result.error = std::strerror(errno != 0 ? errno : EIO);
  } else if (!cancelled) {
    splitter.Finish();
  }
  return result;
}

CsvLoad::CsvLoad(std::string path) : path_(std::move(path)) {
  thread_ = std::thread([this] {
    CsvResult result;
    try {
      const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFile(path_, "rb"),
                                                                 &std::fclose);
      if (!file) {
        result.error = std::strerror(errno);
      } else {
        // A file of no known size (a pipe) shows no progress until it is read.
        if (const auto size = FileSize(file.get())) size_.store(*size);
        result = ReadCsv(file.get(), &done_bytes_, &cancel_);
      }
      if (!result.history) result.history = std::make_unique<History>();
    } catch (const std::bad_alloc&) {
      result = CsvResult{};
      result.error = std::strerror(ENOMEM);
    }
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
    }
    size_.store(kResultThere);
  });
}

CsvLoad::~CsvLoad() {
  cancel_.store(true);
  thread_.join();
}

double CsvLoad::Progress() const {
  const std::uint64_t size = size_.load();
  if (size == kResultThere) return 1.0;
  if (size == 0) return 0.0;
  // Below 1 until the result is there, also while a file that grows is read past its size.
  const std::uint64_t done = std::min(done_bytes_.load(), size - 1);
  return static_cast<double>(done) / static_cast<double>(size);
}

std::optional<CsvResult> CsvLoad::TakeResult() {
  std::lock_guard lock(mutex_);
  if (taken_ || !result_) return std::nullopt;
  taken_ = true;
  std::optional<CsvResult> result = std::move(result_);
  result_.reset();
  return result;
}

}  // namespace trend
