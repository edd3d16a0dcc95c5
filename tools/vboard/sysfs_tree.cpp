/*
 * Builds and tears down an imitated sysfs tree, one device per Add. A USB device gets the lowest
 * free port on a fixed bus, with USB device and interface folders above its HID folder; a device
 * on another bus sits under virtual/uhid. Placed records, per hidraw number, the folder that
 * Remove deletes whole and the port it holds. The class link is written last and removed first, so
 * a scan sees only complete entries.
 */
#include "tools/vboard/sysfs_tree.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace vboard {
namespace {

namespace fs = std::filesystem;

constexpr int kUsbBus = 9;
constexpr int kHidrawMajor = 243;

std::string Hex(unsigned value, int digits, bool upper) {
  char text[16];
  // digits is a minimum width: Hex(0x46d, 4, false) gives 046d, and Hex(0x46d, 1, false) gives
  // 46d.
  std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", digits, value);
  return text;
}

bool WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

}  // namespace

SysfsTree::SysfsTree(std::string sys_root) : sys_root_(std::move(sys_root)) {}

std::string SysfsTree::Add(int hidraw, const DeviceConfig& config) {
  // A number already placed is refused before anything is written.
  if (placed_.count(hidraw) != 0) return "hidraw" + std::to_string(hidraw) + " already exists";
  const fs::path devices = fs::path(sys_root_) / "devices";
  const fs::path controller = devices / "vboard_hcd.0";
  const bool usb = config.bus == kBusUsb;

  Placed placed;
  fs::path parent;
  std::string phys;
  if (usb) {
    // This finds the lowest port no placed device holds: with ports 1 and 3 taken it gives 2.
    // Non-USB devices hold port 0, which the search never reaches.
    int port = 1;
    for (bool taken = true; taken; ) {
      taken = false;
      for (const auto& [n, p] : placed_) taken |= p.port == port;
      if (taken) ++port;
    }
    placed.port = port;
    const std::string usb_name = std::to_string(kUsbBus) + "-" + std::to_string(port);
    const fs::path usb_device = controller / ("usb" + std::to_string(kUsbBus)) / usb_name;
    placed.top = usb_device;
    parent = usb_device / (usb_name + ":1.0");
    phys = "usb-vboard_hcd.0-" + std::to_string(port) + "/input0";

    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return "cannot create " + parent.string() + ": " + ec.message();
    // devnum is the port plus one, padded to three digits in uevent: port 2 gives devnum 3 and
    // DEVNUM=003.
    const std::string devnum = std::to_string(port + 1);
    const bool ok =
        WriteFile(usb_device / "idVendor", Hex(config.vendor, 4, false) + "\n") &&
        WriteFile(usb_device / "idProduct", Hex(config.product, 4, false) + "\n") &&
        WriteFile(usb_device / "bcdDevice", Hex(config.version, 4, false) + "\n") &&
        WriteFile(usb_device / "product", config.hid_name + "\n") &&
        WriteFile(usb_device / "busnum", std::to_string(kUsbBus) + "\n") &&
        WriteFile(usb_device / "devnum", devnum + "\n") &&
        WriteFile(usb_device / "uevent",
                  "DEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" + Hex(config.vendor, 1, false) + "/" +
                      Hex(config.product, 1, false) + "/" + Hex(config.version, 1, false) +
                      "\nTYPE=0/0/0\nBUSNUM=00" + std::to_string(kUsbBus) + "\nDEVNUM=" +
                      std::string(3 - std::min<std::size_t>(3, devnum.size()), '0') + devnum +
                      "\n") &&
        WriteFile(parent / "bInterfaceClass", "03\n") &&
        WriteFile(parent / "bInterfaceNumber", "00\n") &&
        WriteFile(parent / "uevent", "DEVTYPE=usb_interface\nDRIVER=usbhid\nINTERFACE=3/0/0\n");
    if (!ok) return "cannot write the USB attributes under " + usb_device.string();
  } else {
    parent = controller / "virtual" / "uhid";
    phys = "vboard";
  }

  // Bus 3, vendor 0x46d, product 0xc52b and sequence 1 give 0003:046D:C52B.0001. The mask keeps
  // four digits, and the counter also advances for an Add that fails later.
  const std::string hid_name = Hex(config.bus, 4, true) + ":" + Hex(config.vendor, 4, true) + ":" +
                               Hex(config.product, 4, true) + "." +
                               Hex(next_hid_sequence_++ & 0xFFFF, 4, true);
  const fs::path hid_folder = parent / hid_name;
  // A USB device's top is its USB folder; otherwise it is the HID folder alone, so the shared
  // virtual/uhid folder stays.
  if (!usb) placed.top = hid_folder;
  const std::string node = "hidraw" + std::to_string(hidraw);
  const fs::path node_folder = hid_folder / "hidraw" / node;

  std::error_code ec;
  fs::create_directories(node_folder, ec);
  if (ec) return "cannot create " + node_folder.string() + ": " + ec.message();
  const std::string hid_id = Hex(config.bus, 4, true) + ":" + Hex(config.vendor, 8, true) + ":" +
                             Hex(config.product, 8, true);
  const bool ok =
      WriteFile(hid_folder / "uevent",
                "DRIVER=hid-generic\nHID_ID=" + hid_id + "\nHID_NAME=" + config.hid_name +
                    "\nHID_PHYS=" + phys + "\nHID_UNIQ=" + config.uniq + "\nMODALIAS=hid:b" +
                    Hex(config.bus, 4, true) + "g0001v" + Hex(config.vendor, 8, true) + "p" +
                    Hex(config.product, 8, true) + "\n") &&
      WriteFile(hid_folder / "report_descriptor",
                std::string(config.descriptor.begin(), config.descriptor.end())) &&
      WriteFile(node_folder / "dev",
                std::to_string(kHidrawMajor) + ":" + std::to_string(hidraw) + "\n") &&
      WriteFile(node_folder / "uevent", "MAJOR=" + std::to_string(kHidrawMajor) +
                                            "\nMINOR=" + std::to_string(hidraw) +
                                            "\nDEVNAME=" + node + "\n");
  if (!ok) return "cannot write the HID attributes under " + hid_folder.string();
  // From hidraw/hidrawN/device, three levels up is the HID folder's parent, so the link names the
  // HID folder.
  fs::create_directory_symlink(fs::path("../../..") / hid_name, node_folder / "device", ec);
  if (ec) return "cannot link " + (node_folder / "device").string() + ": " + ec.message();

  // The class link goes last: a scan that sees it finds every file in place.
  const fs::path class_link = fs::path(sys_root_) / "class" / "hidraw" / node;
  // The class link lives two levels under the root, so ../.. returns there before the path into
  // devices, as in ../../devices/vboard_hcd.0/...
  const fs::path target = fs::path("../..") / fs::relative(node_folder, devices.parent_path());
  if (::symlink(target.c_str(), class_link.c_str()) != 0) {
    const std::string error = "cannot link " + class_link.string() + ": " + std::strerror(errno);
    // The device is not yet recorded in placed_, so its folders are removed here.
    fs::remove_all(placed.top, ec);
    return error;
  }
  placed_[hidraw] = placed;
  return {};
}

void SysfsTree::Remove(int hidraw) {
  auto it = placed_.find(hidraw);
  if (it == placed_.end()) return;
  const fs::path class_link =
      fs::path(sys_root_) / "class" / "hidraw" / ("hidraw" + std::to_string(hidraw));
  std::error_code ec;
  // Errors are ignored, and the entry is dropped from placed_ regardless.
  fs::remove(class_link, ec);
  fs::remove_all(it->second.top, ec);
  placed_.erase(it);
}

}  // namespace vboard
