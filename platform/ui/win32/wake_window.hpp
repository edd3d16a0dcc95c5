// Wakes a Windows UI thread from any thread, so that it serves the calls handed over to it.
//
// A message-only window of the UI thread, to which Wake() posts one message at a time. Every
// message loop on that thread dispatches it, the system's modal loops (moving or sizing a window,
// a message box) included, and the window then calls `serve`. The message goes to a window and
// not to the thread because modal loops drop thread messages; one that arrives after the window
// is gone goes nowhere.
#pragma once

#include <atomic>
#include <functional>

struct HWND__;

namespace ui::win32 {

class WakeWindow {
 public:
  // The message Wake() posts.
  static constexpr unsigned kMessage = 0x8000 + 0x47;  // WM_APP + 0x47

  // On the UI thread.
  explicit WakeWindow(std::function<void()> serve);
  ~WakeWindow();
  WakeWindow(const WakeWindow&) = delete;
  WakeWindow& operator=(const WakeWindow&) = delete;

  // Any thread, never blocks. Wakes made while one is still queued are served by that one.
  void Wake();

  // Null when the window could not be made; Wake() then does nothing.
  HWND__* Handle() const { return window_; }

 private:
  struct Procedure;

  const std::function<void()> serve_;
  std::atomic<bool> pending_{false};
  HWND__* window_ = nullptr;
};

}  // namespace ui::win32
