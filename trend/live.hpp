// The board's side of the plot program: a reader thread that finds the board to follow, opens
// it, reads its reports, writes each to the recording as it comes, and hands them to the UI
// thread in batches.
//
// The rules between the two threads, all held by mutex_:
//   - The reader thread alone opens, reads and closes the connection. The UI thread reaches it
//     only through Cancel(), which the connection allows from any thread, and only while the
//     reader publishes it as current (so never after it was closed).
//   - Follow() and Stop() change what the reader wants and bump a generation; the reader checks
//     the generation after every read and scan, so a change is taken up at once and a read
//     started for an older choice never hands over its report.
//   - The recorder is written by the reader thread, swapped in and out by the UI thread, both
//     under the lock: a row is never written to a recording that was stopped.
//   - The UI thread takes what came with Take(); nothing is handed over any other way, and the
//     reader never waits for the UI thread.
//   - Waits (between scans, after a failed open) end at once on a notice, a Follow() or Stop().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boards/boards.hpp"
#include "platform/notify/device_change_source.hpp"
#include "protocol/report_log.hpp"
#include "trend/recorder.hpp"

namespace trend {

class LiveFeed {
 public:
  // `notices` tells when to look for boards again; without one the reader looks every second.
  explicit LiveFeed(std::unique_ptr<notify::DeviceChangeSource> notices);
  ~LiveFeed();  // Stop()
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  void Start(const boards::Selector& wanted);
  // Ends the reader thread and waits for it.
  void Stop();
  // Follows the board chosen by `wanted` (an empty selector: any board) from now on.
  void Follow(const boards::Selector& wanted);

  // Swaps in a recording (or none); the previous one is closed. Rows go to it from the next
  // report on.
  void Record(std::optional<Recorder> recorder);
  bool recording();

  struct Delivery {
    std::vector<board::LoggedReport> reports;  // in the order they came
    // The board followed went away before `reports` (its time), or came back.
    struct Presence {
      std::size_t before_report = 0;  // index into reports
      board::LogTime time{};
      bool attached = false;
      boards::Board board;  // the board now followed, when attached
    };
    std::vector<Presence> presence;
    std::optional<std::vector<boards::Board>> boards;  // the boards present, when it changed
    // Why the board cannot be used (refused open, failing reads); "" once it can again.
    std::optional<std::string> problem;
    std::optional<std::string> recording_failed;  // the recording stopped: the system's reason
    std::size_t recorded_rows = 0;  // rows in the current recording
    std::size_t dropped = 0;        // reports not handed over: the UI thread took none for long
  };
  // UI thread: everything that came since the last call.
  Delivery Take();

 private:
  void Run();
  // Lists the boards and hands the list over when it changed; from the reader or the notices.
  std::vector<boards::Board> Scan();
  // Reads `connection` until it fails or `generation` is over.
  void ReadUntilDone(boards::Connection& connection, std::uint64_t generation);
  void Present(bool attached, const boards::Board& board);
  void Problem(std::string text);

  std::unique_ptr<notify::DeviceChangeSource> notices_;
  bool notices_running_ = false;  // set before the reader starts, then only read
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable wake_;
  // Everything below is under mutex_.
  bool stopping_ = false;
  std::uint64_t generation_ = 0;   // bumped by Follow() and Stop()
  bool rescan_ = true;             // a notice came since the last scan
  boards::Selector wanted_;
  boards::Connection* current_ = nullptr;  // open and possibly being read
  std::optional<Recorder> recorder_;
  bool gap_since_row_ = false;     // the board went away since the recording's last row
  std::vector<boards::Board> listed_;
  std::string problem_;
  Delivery pending_;
};

}  // namespace trend
