// Device-change notices on Linux, for hidraw nodes.
//
// Two sources, both read as "rescan": inotify on the device folder (the kernel's devtmpfs creates
// and deletes hidrawN there, and udev changes its permissions, which is what makes a new node
// openable for a desktop user), and, when udevd runs, a udev monitor for the hidraw subsystem,
// whose events arrive once udev has finished with the node. One thread waits on both with poll()
// and an eventfd that stops it; everything that is readable at one wake-up becomes one callback.
#pragma once

#include <string>
#include <thread>

#include "platform/notify/device_change_source.hpp"

struct udev;
struct udev_monitor;

namespace notify {

class DevWatchSource final : public DeviceChangeSource {
 public:
  struct Options {
    // Empty: no folder is watched, so only udev's notices arrive (a test uses that to see them alone).
    std::string dev_dir = "/dev";
    // The udev monitor is used only when this exists: without udevd it would stay silent.
    std::string udev_control = "/run/udev/control";
  };

  explicit DevWatchSource(Options options);
  DevWatchSource() : DevWatchSource(Options{}) {}
  ~DevWatchSource() override;
  DevWatchSource(const DevWatchSource&) = delete;
  DevWatchSource& operator=(const DevWatchSource&) = delete;

  bool Start(Callback rescan) override;
  void Stop() override;

 private:
  // What one drain of a readable descriptor found.
  struct Drained {
    bool relevant = false;  // a change that calls for a rescan
    bool broken = false;    // the descriptor fails: stop polling it rather than spin on it
  };

  bool OpenInotify();
  bool OpenUdevMonitor();
  void CloseAll();
  void Run();
  Drained DrainInotify();
  Drained DrainUdevMonitor();

  const Options options_;
  Callback rescan_;
  int stop_fd_ = -1;
  int inotify_fd_ = -1;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::thread thread_;
};

}  // namespace notify
