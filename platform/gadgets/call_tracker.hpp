// Counts the calls that other threads are making into a toolkit, so that the toolkit's destructor
// can wait until the last of them has left (Shutdown() releases them, but a released caller still
// has to return through the toolkit's hand-over before the toolkit may go).
#pragma once

#include <condition_variable>
#include <mutex>

namespace gadgets {

class CallTracker {
 public:
  // Held for the length of one call.
  class Scope {
   public:
    explicit Scope(CallTracker& tracker) : tracker_(tracker) {
      std::lock_guard lock(tracker_.mutex_);
      ++tracker_.active_;
    }
    ~Scope() {
      std::lock_guard lock(tracker_.mutex_);
      if (--tracker_.active_ == 0) tracker_.idle_.notify_all();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallTracker& tracker_;
  };

  void WaitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
};

}  // namespace gadgets
