// Runs inside the guest: finds, opens, reads and writes the board through the project's HID
// module over the kernel's own hidraw, exactly as Pyrola does. Paced by the board program (see
// exchange.hpp); says what failed on stderr and exits nonzero on the first failure.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "hid/hid.hpp"
#include "tests/qemu/exchange.hpp"

namespace {

int Fail(const std::string& what) {
  std::cerr << "client: " << what << '\n';
  return 1;
}

std::string Hex(const std::uint8_t* bytes, int size) {
  std::string text;
  char pair[4];
  for (int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += pair;
  }
  return text;
}

}  // namespace

int main() {
  using namespace qemu_test;
  hid::HidOpenLibraries();
  if (hid::HidDevicePresent(kProduct, kVendor) != 1) return Fail("the board is not present");
  if (hid::HidDevicePresent(kProduct + 1, kVendor) != 0) return Fail("another product is present");
  const hid::HidHandle handle = hid::HidOpenDevice(kProduct, kVendor);
  if (handle == 0) return Fail("the board does not open");
  std::cout << "open" << std::endl;

  for (const InputReport& sent : kInputs) {
    // One byte more than the report holds: a read must give exactly one report, id 0 first.
    std::uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const std::int32_t n = hid::HidRead(handle, buffer, 5);
    const std::uint8_t expected[4] = {0x00, sent[0], sent[1], sent[2]};
    if (n != 4 || std::memcmp(buffer, expected, 4) != 0) {
      return Fail("read " + std::to_string(n) + " bytes \"" + Hex(buffer, n > 0 ? n : 0) +
                  "\", expected \"" + Hex(expected, 4) + "\"");
    }
  }
  for (std::uint8_t leds : kLeds) {
    const std::uint8_t report[2] = {0x00, leds};
    if (hid::HidWrite(handle, report, 2) != 2) return Fail("LED report " + Hex(report, 2) + " not written");
  }
  std::cout << "written" << std::endl;

  std::string line;
  if (!std::getline(std::cin, line) || line != "unplugged") return Fail("no word of the unplug");
  std::uint8_t buffer[4] = {};
  if (hid::HidRead(handle, buffer, 4) != 0) return Fail("a read succeeded after the unplug");
  if (hid::HidDevicePresent(kProduct, kVendor) != 0) return Fail("the board is present after the unplug");
  if (hid::HidClose(handle) == 0) return Fail("the handle does not close");
  hid::HidCloseLibraries();
  return 0;
}
