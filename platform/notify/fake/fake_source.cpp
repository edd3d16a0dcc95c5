/*
 * Holds a test's rescan callback under a mutex; Notify() runs it with that lock held, so Stop()
 * waits for a running callback to finish.
 */
#include "platform/notify/fake/fake_source.hpp"

#include <utility>

namespace notify {

bool FakeDeviceChangeSource::Start(Callback rescan) {
  std::lock_guard lock(mutex_);
  // Refuses an empty callback and a second start.
  if (rescan_ || !rescan) return false;
  rescan_ = std::move(rescan);
  return true;
}

void FakeDeviceChangeSource::Stop() {
  std::lock_guard lock(mutex_);
  rescan_ = nullptr;
}

bool FakeDeviceChangeSource::Notify() {
  std::lock_guard lock(mutex_);
  if (!rescan_) return false;
  rescan_();
  return true;
}

bool FakeDeviceChangeSource::IsRunning() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(rescan_);
}

}  // namespace notify
