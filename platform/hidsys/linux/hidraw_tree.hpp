// A hidraw tree laid out as the kernel lays it out, in a fresh temporary folder (in /dev/shm
// where there is one), for tests and benchmarks of LinuxHidServices:
//
//   sys/class/hidraw/hidrawN -> ../../devices/usb1/1-P/1-P:1.0/0003:VVVV:PPPP.SSSS/hidraw/hidrawN
//   (SSSS counts up with every device added, as the kernel's does, so no two share a folder)
//   .../0003:VVVV:PPPP.SSSS/{uevent,report_descriptor}, .../hidraw/hidrawN/device -> ../../..
//   sys/devices/usb1/1-P/bcdDevice (a device without a version sits under devices/virtual/)
//   dev/hidrawN: a regular file or a FIFO standing in for the node
//
// Failures to build the tree throw std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/hidsys/linux/linux_hid_services.hpp"

namespace hidsys {

// The board's descriptor: no report ids, a 3-byte input and a 1-byte output report.
inline const std::vector<std::uint8_t> kBoardReportDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x03, 0x09, 0x02, 0x81, 0x02, 0x95, 0x01, 0x09, 0x03, 0x91, 0x02, 0xC0};

class HidrawTree {
 public:
  struct Device {
    std::uint16_t vendor_id = 0xAAAA;
    std::uint16_t product_id = 0xEF22;
    std::optional<std::uint16_t> bcd_device = 0x0100;  // none: a virtual device
    std::vector<std::uint8_t> report_descriptor = kBoardReportDescriptor;
  };
  enum class Node { kFile, kFifo, kNone };

  HidrawTree();
  ~HidrawTree();
  HidrawTree(const HidrawTree&) = delete;
  HidrawTree& operator=(const HidrawTree&) = delete;

  LinuxHidServices::Roots Roots() const;

  void Add(int number, const Device& device, Node node = Node::kFile);
  // Removes the class link, the device's folders and its node.
  void Remove(int number);

  std::string HidFolder(int number) const;  // uevent, report_descriptor
  std::string UsbFolder(int number) const;  // bcdDevice; empty for a virtual device
  std::string NodePath(int number) const;

  static void WriteFile(const std::string& path, const std::string& contents);

 private:
  struct Placed {
    std::string top;  // removed as a whole
    std::string hid_folder;
    std::string usb_folder;
  };

  std::string root_;
  unsigned next_sequence_ = 1;
  std::map<int, Placed> placed_;
};

}  // namespace hidsys
