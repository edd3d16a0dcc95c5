// Ends what boardctl waits for: a read on a board, or a wait for a board to come back. Stop()
// may come from any thread (the signal watcher, Ctrl+C on Windows, the --duration timer); it
// cancels the read of the connection attached at that moment, and every wait after it returns
// at once. A connection is detached before it is closed, under the same lock, so a cancel never
// reaches a handle that is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "boards/boards.hpp"

namespace boardctl {

class Stopper {
 public:
  ~Stopper();
  void Stop();
  bool stopped() const;
  // Stops at `deadline`, from a timer thread of its own.
  void StopAt(std::chrono::steady_clock::time_point deadline);

  void Attach(boards::Connection* connection);
  void Detach();
  // Waits `how_long` unless stopped first; false when stopped.
  bool Sleep(std::chrono::milliseconds how_long);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool ending_ = false;
  boards::Connection* connection_ = nullptr;
  std::thread timer_;
};

// Routes Ctrl+C, SIGTERM and SIGHUP to `stopper` for the life of the process, so that each ends
// boardctl with exit code 0 after its output is whole; SIGPIPE is ignored (a closed pipe shows as
// a failed write). Call once, before any other thread starts.
void StopOnSignals(Stopper& stopper);

}  // namespace boardctl
