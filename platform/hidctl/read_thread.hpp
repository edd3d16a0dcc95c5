// Reads one HID interface on a thread of its own and hands every report to the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/hidsys/services.hpp"

namespace ui {
class UiInvoker;
}

namespace hidctl {

class ReadThread {
 public:
  // Run on the UI thread, and only while the thread has not been told to stop. `data` is valid
  // during the call only.
  using OnReport = std::function<void(std::uint8_t report_id, const std::uint8_t* data,
                                      std::uint16_t size)>;
  // The interface could not be opened, or a read on it failed; the thread has ended.
  using OnFailure = std::function<void()>;
  // Opens the interface for reading, giving kInvalidHandle on failure.
  using Open = std::function<hidsys::Handle()>;

  // Starts a thread that reads the interface's reports of `report_length` bytes, report id
  // included, until a read fails. Without a delay the interface is opened before Start() returns,
  // so that every report sent from then on is read; with one, the thread opens it once the delay
  // has passed. Null when no thread can be started.
  static std::unique_ptr<ReadThread> Start(hidsys::Services& services, ui::UiInvoker& ui, Open open,
                                           std::uint16_t report_length,
                                           std::chrono::milliseconds delay,
                                           std::chrono::milliseconds idle_wait, OnReport on_report,
                                           OnFailure on_failure);

  // Stop().
  ~ReadThread();
  ReadThread(const ReadThread&) = delete;
  ReadThread& operator=(const ReadThread&) = delete;

  // UI thread: tells the thread to stop, cancels its read, waits for it to end and closes the
  // handle it opened. From here on no report and no failure is handed over any more.
  void Stop();

 private:
  struct Link;

  ReadThread(hidsys::Services& services, std::shared_ptr<Link> link);
  // `open` is empty when the interface was opened already.
  static void Run(hidsys::Services& services, ui::UiInvoker& ui, const Open& open,
                  std::chrono::milliseconds delay, std::chrono::milliseconds idle_wait,
                  const std::shared_ptr<Link>& link);
  // Reads and hands over reports until a read fails (true) or the thread is told to stop (false).
  static bool Read(hidsys::Services& services, ui::UiInvoker& ui, hidsys::Handle handle,
                   std::chrono::milliseconds idle_wait, const std::shared_ptr<Link>& link);

  hidsys::Services& services_;
  std::shared_ptr<Link> link_;
  std::thread thread_;
};

}  // namespace hidctl
