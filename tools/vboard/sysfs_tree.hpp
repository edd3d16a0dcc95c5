// The sysfs entries of a hidraw device, laid out as the kernel lays out a USB HID interface:
//
//   <sys>/class/hidraw/hidrawN -> ../../devices/vboard_hcd.0/usb9/9-P/9-P:1.0/0003:VVVV:PPPP.SSSS/hidraw/hidrawN
//
// where the USB device folder 9-P holds idVendor, idProduct and bcdDevice, and the HID device
// folder holds uevent (HID_ID, HID_NAME, HID_PHYS, HID_UNIQ) and report_descriptor. A device on
// another bus has no USB folders (and so no version): it sits under vboard_hcd.0/virtual/.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tools/vboard/device.hpp"

namespace vboard {

class SysfsTree {
 public:
  // `sys_root` stands for /sys: <sys_root>/devices and <sys_root>/class/hidraw must be writable.
  explicit SysfsTree(std::string sys_root);

  // Writes the device's folders, then the class link, which makes it visible at once. Gives an
  // error text, empty on success.
  std::string Add(int hidraw, const DeviceConfig& config);
  // Removes the class link first, then the folders.
  void Remove(int hidraw);

 private:
  struct Placed {
    std::string top;  // the folder removed as a whole
    int port = 0;     // USB port, 0 for a device on another bus
  };

  std::string sys_root_;
  std::map<int, Placed> placed_;   // by hidraw number
  unsigned next_hid_sequence_ = 1; // the .SSSS suffix: counts up for every device, like the kernel
};

}  // namespace vboard
