// A HID controller component: keeps the list of present HID devices, follows the system's
// device-change notices, hands devices out by index and reads each handed-out device on a thread
// of its own, delivering every report on the UI thread.
//
// Threads: the controller lives on the UI thread and raises every event there. Read threads hand
// each report over through the UI thread's invoker and wait until the handler has returned. The
// invoker must outlive the controller (it may be shut down first). The full rules are in
// hid_controller.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/notify/device_change_source.hpp"

namespace hidsys {
class Services;
}
namespace ui {
class UiInvoker;
}

namespace hidctl {

class TJvHidDevice;
class TJvHidDeviceController;

using TNotifyEvent = std::function<void(void* Sender)>;
// Returns false to stop the enumeration.
using TJvHidEnumerateEvent = std::function<bool(TJvHidDevice* HidDev, int Idx)>;
// Data points at the bytes behind the report id and is valid only during the call.
using TJvHidDataEvent = std::function<void(TJvHidDevice* HidDev, std::uint8_t ReportID,
                                           const std::uint8_t* Data, std::uint16_t Size)>;
// Reading of the device could not be started, or a read failed while the device was read.
using TJvHidDataErrorEvent = std::function<void(TJvHidDevice* HidDev)>;

// One HID device interface seen by a scan. Owned by its controller.
class TJvHidDevice {
 public:
  virtual ~TJvHidDevice() = default;
  virtual std::uint16_t VendorID() const = 0;
  virtual std::uint16_t ProductID() const = 0;
  virtual std::uint16_t VersionNumber() const = 0;
  virtual const std::string& DevicePath() const = 0;
  virtual bool IsPluggedIn() const = 0;
  virtual bool IsCheckedOut() const = 0;
  // Writes one output report (report id first), synchronously, on a handle of its own. False when
  // the device cannot be opened (unplugged, not checked out) or the write fails.
  virtual bool WriteFile(const void* Buffer, std::uint32_t Count, std::uint32_t& Written) = 0;
};

class TJvHidDeviceController {
 public:
  // `ui` serves the UI thread the controller lives on; `notices` tells of device changes (null:
  // none). The first scan is posted at once and runs when the UI thread serves its queue.
  TJvHidDeviceController(ui::UiInvoker& ui, hidsys::Services& services,
                         std::unique_ptr<notify::DeviceChangeSource> notices);
  // Stops following changes, stops every read thread, closes every handle, frees every device.
  ~TJvHidDeviceController();
  TJvHidDeviceController(const TJvHidDeviceController&) = delete;
  TJvHidDeviceController& operator=(const TJvHidDeviceController&) = delete;

  TJvHidEnumerateEvent OnEnumerate;
  TNotifyEvent OnDeviceChange;
  TJvHidDataEvent OnDeviceData;
  TJvHidDataErrorEvent OnDeviceDataError;
  int DevThreadSleepTime = 100;  // milliseconds a read thread may take to notice a stop

  // Calls OnEnumerate for each plugged-in device in list order until it returns false; gives the
  // number of calls made.
  int Enumerate();
  // Empties HidDev; then, when Idx is a position in the list whose device is not checked out
  // yet, stores that device in HidDev, marks it checked out, starts its reading and gives true.
  bool CheckOutByIndex(TJvHidDevice*& HidDev, int Idx);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hidctl
