// A device-change source for tests: notices are raised by the test, on the test's thread.
#pragma once

#include <mutex>

#include "platform/notify/device_change_source.hpp"

namespace notify {

class FakeDeviceChangeSource final : public DeviceChangeSource {
 public:
  bool Start(Callback rescan) override;
  void Stop() override;

  // Raises one notice on the calling thread, as the system would on a thread of its own. False
  // when the source does not run.
  bool Notify();
  bool IsRunning() const;

 private:
  // Held while the callback runs, so that Stop() returns only once it has finished.
  mutable std::mutex mutex_;
  Callback rescan_;
};

}  // namespace notify
