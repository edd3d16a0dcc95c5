/*
 * Builds a throwaway sysfs and /dev tree in a fresh temporary directory, for LinuxHidServices to
 * be pointed at through Roots(). Add lays out one hidraw node: a USB device folder with bcdDevice,
 * or a uhid folder; under it a HID folder with uevent and report_descriptor; a hidraw/hidrawN
 * folder with a device link back; the class link sys/class/hidraw/hidrawN; and, as `node` asks, a
 * /dev file or FIFO. Placed records what Remove deletes, and the destructor deletes the whole
 * tree.
 */
#include "platform/hidsys/linux/hidraw_tree.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace hidsys {
namespace {

namespace fs = std::filesystem;

// Uppercase hex, zero-padded to `digits`: Hex(0xAAAA, 4) gives "AAAA", Hex(3, 4) gives "0003",
// Hex(0xAAAA, 8) gives "0000AAAA".
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

HidrawTree::HidrawTree() {
  // In memory, as sysfs is, where there is a tmpfs for it: a disk's file system makes link
  // lookups dearer and hands a freed inode number out again at once, which sysfs never does.
  const fs::path base =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "hidraw-tree-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(fs::path(root_) / "sys/class/hidraw");
  fs::create_directories(fs::path(root_) / "sys/devices");
  fs::create_directories(fs::path(root_) / "dev");
}

HidrawTree::~HidrawTree() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

LinuxHidServices::Roots HidrawTree::Roots() const {
  return {.hidraw_class = root_ + "/sys/class/hidraw", .dev = root_ + "/dev"};
}

void HidrawTree::WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

void HidrawTree::Add(int number, const Device& device, Node node) {
  const fs::path devices = fs::path(root_) / "sys/devices";
  // For vendor 0xAAAA and product 0xEF22 this reads "0003:AAAA:EF22." plus the sequence in four
  // hex digits; the sequence grows with every Add, so re-adding a device gives a new folder name.
  const std::string hid_name = "0003:" + Hex(device.vendor_id, 4) + ":" +
                               Hex(device.product_id, 4) + "." + Hex(next_sequence_++, 4);
  Placed placed;
  fs::path parent;
  // USB-backed: number 0 gives usb1/1-1 with interface folder 1-1:1.0; top is the USB device
  // folder, so Remove takes bcdDevice too.
  if (device.bcd_device) {
    const std::string usb_name = "1-" + std::to_string(number + 1);
    const fs::path usb_device = devices / "usb1" / usb_name;
    parent = usb_device / (usb_name + ":1.0");
    fs::create_directories(parent);
    WriteFile(usb_device / "bcdDevice", Hex(*device.bcd_device, 4) + "\n");
    placed.top = usb_device;
    placed.usb_folder = usb_device;
  } else {
    // Every such device shares the uhid folder, so top is the HID folder alone.
    parent = devices / "virtual/misc/uhid";
    placed.top = parent / hid_name;
  }
  const fs::path hid_folder = parent / hid_name;
  const std::string node_name = "hidraw" + std::to_string(number);
  const fs::path node_folder = hid_folder / "hidraw" / node_name;
  fs::create_directories(node_folder);
  WriteFile(hid_folder / "uevent", "DRIVER=hid-generic\nHID_ID=0003:" + Hex(device.vendor_id, 8) +
                                       ":" + Hex(device.product_id, 8) +
                                       "\nHID_NAME=Test device\n");
  WriteFile(hid_folder / "report_descriptor",
            std::string(device.report_descriptor.begin(), device.report_descriptor.end()));
  // From hidraw/hidrawN/device, three levels up is the HID folder's parent, so the link resolves
  // to the HID folder.
  fs::create_directory_symlink(fs::path("../../..") / hid_name, node_folder / "device");
  // The link sits two levels below root/sys, so ../.. plus the node folder's path relative to
  // root/sys resolves to the node folder.
  fs::create_directory_symlink(fs::path("../..") / fs::relative(node_folder, devices.parent_path()),
                               fs::path(root_) / "sys/class/hidraw" / node_name);
  placed.hid_folder = hid_folder;

  const std::string node_path = NodePath(number);
  if (node == Node::kFile) WriteFile(node_path, "");
  if (node == Node::kFifo && ::mkfifo(node_path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed: " + node_path);
  }
  placed_[number] = placed;
}

void HidrawTree::Remove(int number) {
  auto found = placed_.find(number);
  if (found == placed_.end()) return;
  std::error_code ignored;
  fs::remove(fs::path(root_) / "sys/class/hidraw" / ("hidraw" + std::to_string(number)), ignored);
  fs::remove_all(found->second.top, ignored);
  fs::remove(NodePath(number), ignored);
  placed_.erase(found);
}

// at() throws std::out_of_range for a number not added or already removed.
std::string HidrawTree::HidFolder(int number) const { return placed_.at(number).hid_folder; }
std::string HidrawTree::UsbFolder(int number) const { return placed_.at(number).usb_folder; }
std::string HidrawTree::NodePath(int number) const {
  return root_ + "/dev/hidraw" + std::to_string(number);
}

}  // namespace hidsys
