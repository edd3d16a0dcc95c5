// Reads one open HID handle on a thread of its own and hands every report to the UI thread.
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
  using OnFailure = std::function<void()>;

  // Takes `handle` over (closed once the thread has ended) and starts reading reports of
  // `report_length` bytes, report id included. Null when no thread can be started; the handle is
  // closed then too.
  static std::unique_ptr<ReadThread> Start(hidsys::Services& services, ui::UiInvoker& ui,
                                           hidsys::Handle handle, std::uint16_t report_length,
                                           std::chrono::milliseconds idle_wait, OnReport on_report,
                                           OnFailure on_failure);

  // Stop().
  ~ReadThread();
  ReadThread(const ReadThread&) = delete;
  ReadThread& operator=(const ReadThread&) = delete;

  // UI thread: tells the thread to stop, cancels its read, waits for it to end and closes the
  // handle. From here on no report and no failure is handed over any more.
  void Stop();

 private:
  struct Link;

  ReadThread(hidsys::Services& services, hidsys::Handle handle, std::shared_ptr<Link> link);
  static void Run(hidsys::Services& services, ui::UiInvoker& ui, hidsys::Handle handle,
                  std::chrono::milliseconds idle_wait, const std::shared_ptr<Link>& link);

  hidsys::Services& services_;
  hidsys::Handle handle_;
  std::shared_ptr<Link> link_;
  std::thread thread_;
};

}  // namespace hidctl
