// Device-change notices on Windows.
//
// A hidden top-level window on a thread of its own: the system broadcasts WM_DEVICECHANGE with
// DBT_DEVNODES_CHANGED to top-level windows only (a message-only window never hears it), and the
// window is also registered for the arrival and removal of HID device interfaces. Each of these
// messages becomes one callback, on that thread.
//
// The window lives exactly as long as the source runs. A close request from outside (taskkill
// without /F closes every top-level window of a process, hidden ones included) leaves it alone;
// Stop() ends its thread through an event of its own, which nothing else can take away.
#pragma once

#include <future>
#include <thread>

#include "platform/notify/device_change_source.hpp"

namespace notify {

class DeviceWindowSource final : public DeviceChangeSource {
 public:
  // The class of the hidden window, which tests look it up by.
  static constexpr char kWindowClass[] = "DeviceChangeWindow";

  DeviceWindowSource() = default;
  ~DeviceWindowSource() override;
  DeviceWindowSource(const DeviceWindowSource&) = delete;
  DeviceWindowSource& operator=(const DeviceWindowSource&) = delete;

  bool Start(Callback rescan) override;
  void Stop() override;

 private:
  // The window's thread: makes the window, reports whether it could, and serves it until it is
  // destroyed.
  void Run(std::promise<bool>& ready);

  Callback rescan_;
  void* stop_ = nullptr;  // HANDLE of a manual-reset event, set by Stop()
  std::thread thread_;
};

}  // namespace notify
