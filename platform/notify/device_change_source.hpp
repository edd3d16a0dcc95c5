// Device-change notices: tells its owner that the set of device nodes may have changed.
//
// A notice carries no detail and may be spurious, repeated or late: its only meaning is "list the
// devices again". Sources coalesce what they can, but callers must not count on one notice per
// change.
#pragma once

#include <functional>
#include <memory>

namespace notify {

class DeviceChangeSource {
 public:
  using Callback = std::function<void()>;

  virtual ~DeviceChangeSource() = default;

  // Starts watching. `rescan` is called on a thread of the source's own (any thread, as far as
  // the caller knows) after a change may have happened. False when nothing can be watched or the
  // source runs already; the source then never calls back.
  virtual bool Start(Callback rescan) = 0;

  // Stops watching. Returns only once no callback runs and none will run any more. Must not be
  // called from inside the callback. Stopping a source that does not run does nothing.
  virtual void Stop() = 0;
};

// The notices of the platform the program runs on.
std::unique_ptr<DeviceChangeSource> MakePlatformSource();

}  // namespace notify
