#include "trend/live.hpp"

#include <array>
#include <chrono>

namespace trend {
namespace {

using namespace std::chrono_literals;

// Reports kept for a UI thread that does not take them (a modal dialog): a couple of minutes of
// a flooding board. Later ones are still recorded, but not plotted.
constexpr std::size_t kMaxPending = std::size_t{1} << 17;

board::LogTime Now() {
  return std::chrono::floor<std::chrono::milliseconds>(board::LogClock::now());
}

bool SameList(const std::vector<boards::Board>& a, const std::vector<boards::Board>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].port != b[i].port || a[i].serial != b[i].serial ||
        a[i].access != b[i].access) {
      return false;
    }
  }
  return true;
}

// The board to open among those listed: a ready one the selection matches, preferring the one
// followed last (its serial, else its port), else the first.
std::optional<boards::Board> Pick(const std::vector<boards::Board>& listed,
                                  const boards::Selector& wanted,
                                  const std::optional<boards::Board>& last) {
  const auto matching = boards::Matching(listed, wanted);
  if (matching.empty()) return std::nullopt;
  if (last) {
    for (const auto& board : matching) {
      if (!last->serial.empty() ? board.serial == last->serial : board.port == last->port) {
        return board;
      }
    }
  }
  for (const auto& board : matching) {
    if (board.access == boards::Access::kReady) return board;
  }
  return matching.front();
}

}  // namespace

LiveFeed::LiveFeed(std::unique_ptr<notify::DeviceChangeSource> notices)
    : notices_(std::move(notices)) {}

LiveFeed::~LiveFeed() { Stop(); }

void LiveFeed::Start(const boards::Selector& wanted) {
  {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    wanted_ = wanted;
    stopping_ = false;
  }
  if (notices_) {
    notices_running_ = notices_->Start([this] {
      Scan();
      {
        std::lock_guard lock(mutex_);
        rescan_ = true;
      }
      wake_.notify_all();
    });
  }
  thread_ = std::thread([this] { Run(); });
}

void LiveFeed::Stop() {
  // Stopping a source that does not run does nothing; the flag stays as the reader reads it.
  if (notices_ && notices_running_) notices_->Stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ++generation_;
    if (current_ != nullptr) current_->Cancel();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  recorder_.reset();
}

void LiveFeed::Follow(const boards::Selector& wanted) {
  {
    std::lock_guard lock(mutex_);
    wanted_ = wanted;
    ++generation_;
    rescan_ = true;
    if (current_ != nullptr) current_->Cancel();
  }
  wake_.notify_all();
}

void LiveFeed::Record(std::optional<Recorder> recorder) {
  std::optional<Recorder> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(recorder_);
    recorder_ = std::move(recorder);
    gap_since_row_ = false;
  }
  // `previous` closes here, without the lock.
}

bool LiveFeed::recording() {
  std::lock_guard lock(mutex_);
  return recorder_.has_value();
}

LiveFeed::Delivery LiveFeed::Take() {
  Delivery taken;
  std::lock_guard lock(mutex_);
  std::swap(taken, pending_);
  taken.recorded_rows = recorder_ ? recorder_->rows() : 0;
  return taken;
}

std::vector<boards::Board> LiveFeed::Scan() {
  auto listed = boards::List();
  std::lock_guard lock(mutex_);
  if (!SameList(listed, listed_)) {
    listed_ = listed;
    pending_.boards = listed;
  }
  return listed;
}

void LiveFeed::Present(bool attached, const boards::Board& board) {
  std::lock_guard lock(mutex_);
  pending_.presence.push_back({pending_.reports.size(), Now(), attached, board});
  if (!attached) gap_since_row_ = true;
}

void LiveFeed::Problem(std::string text) {
  std::lock_guard lock(mutex_);
  if (text == problem_) return;
  problem_ = text;
  pending_.problem = std::move(text);
}

void LiveFeed::Run() {
  std::optional<boards::Board> last;  // the board followed last, to find it again
  bool attached = false;
  bool failed = false;  // the last open or read failed: wait before trying again
  for (;;) {
    boards::Selector wanted;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mutex_);
      // Without notices, and after a failure (which a notice may never follow), look again
      // every second; otherwise only when told.
      const auto period = (notices_running_ && !failed) ? 10s : 1s;
      wake_.wait_for(lock, period, [this] { return stopping_ || rescan_; });
      if (stopping_) break;
      rescan_ = false;
      wanted = wanted_;
      generation = generation_;
    }
    const auto listed = Scan();
    const auto chosen = Pick(listed, wanted, last);
    if (!chosen) {
      if (attached) Present(false, *last);
      attached = false;
      Problem("");
      failed = false;
      continue;
    }
    boards::Board failure = *chosen;
    auto connection = boards::Connection::Open(chosen->path, &failure);
    if (!connection) {
      if (attached) Present(false, *last);
      attached = false;
      Problem("cannot open " + chosen->path + ": " + failure.reason + " (see boardctl doctor)");
      failed = true;
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) continue;  // chosen for an older wish: closes unread
      current_ = &*connection;
    }
    if (attached && last && last->path != chosen->path) Present(false, *last);
    if (!attached || last->path != chosen->path) Present(true, *chosen);
    attached = true;
    last = chosen;
    Problem("");
    {
      std::lock_guard lock(mutex_);
      if (recorder_ && gap_since_row_ && recorder_->rows() > 0) {
        std::string reason;
        if (!recorder_->Resume(reason)) {
          pending_.recording_failed = reason;
          recorder_.reset();
        }
      }
      gap_since_row_ = false;
    }
    ReadUntilDone(*connection, generation);
    bool over = false;
    {
      std::lock_guard lock(mutex_);
      current_ = nullptr;
      over = generation != generation_;
    }
    // A read that ended because the choice changed or the program stops is no failure; any
    // other end means the board went away, or reads from it fail.
    failed = !over;
    if (!over) {
      Present(false, *chosen);
      attached = false;
    }
    std::lock_guard lock(mutex_);
    rescan_ = true;
  }
}

void LiveFeed::ReadUntilDone(boards::Connection& connection, std::uint64_t generation) {
  std::array<std::uint8_t, 64> buffer{};
  for (;;) {
    const auto count = connection.Read(buffer);
    if (!count) return;
    auto report = board::ReadReport(Now(), std::span(buffer.data(), *count));
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    if (recorder_) {
      std::string reason;
      if (!recorder_->Write(report, reason)) {
        pending_.recording_failed = reason;
        recorder_.reset();
      }
    }
    if (pending_.reports.size() < kMaxPending) {
      pending_.reports.push_back(std::move(report));
    } else {
      ++pending_.dropped;
    }
  }
}

}  // namespace trend
