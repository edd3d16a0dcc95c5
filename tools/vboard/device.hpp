// What a virtual HID device is: its identity, its descriptor, how it appears in sysfs, and the
// reports the demo board sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

using Bytes = std::vector<std::uint8_t>;

// The board's report descriptor: a vendor page, a 3-byte input report and a 1-byte output
// report, no report ids. The kernel therefore hands reads over without a report-id byte and
// passes writes on as [0][LED bits].
inline const Bytes kBoardDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                       0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x03, 0x09, 0x02,
                                       0x81, 0x02, 0x95, 0x01, 0x09, 0x03, 0x91, 0x02, 0xC0};

inline constexpr std::uint16_t kBusUsb = 0x03;
inline constexpr std::uint16_t kBusVirtual = 0x06;

struct DeviceConfig {
  std::string name = "board";  // how the control channel and the window refer to it
  std::uint16_t vendor = 0xAAAA;
  std::uint16_t product = 0xEF22;
  std::uint16_t version = 0x0100;  // bcdDevice; only a USB device has one in sysfs
  std::uint16_t bus = kBusUsb;
  std::string hid_name = "Virtual demo board";
  std::string uniq;
  Bytes descriptor = kBoardDescriptor;
  int hidraw = -1;           // wanted hidraw number (sets the enumeration order); -1: lowest free
  bool refuse_open = false;  // opening the node fails with EACCES, as without a udev rule
};

// Input reports of the board, as the kernel delivers them (no report id).
Bytes TemperatureReport(std::int32_t raw);  // raw temperature in 1/16 degree, low 16 bits sent
Bytes ButtonReport(std::uint8_t button_bits);

// "aa bb cc" <-> bytes. Parsing accepts blanks, commas or nothing between pairs and an optional
// 0x in front of each; false on anything else.
std::string ToHex(const Bytes& bytes);
bool ParseHex(const std::string& text, Bytes& out);

}  // namespace vboard
