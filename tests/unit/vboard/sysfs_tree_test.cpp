// The fake sysfs entries, read back the way a HID backend reads the kernel's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/vboard/sysfs_tree.hpp"

namespace vboard {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary, so descriptor bytes compare exactly.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SysfsTreeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh tree under a per-process temporary folder, removed again afterwards.
  // tree is declared after root, so root is set when tree is built from it.
  SysfsTreeTest() {
    fs::remove_all(root);
    fs::create_directories(root / "devices");
    fs::create_directories(root / "class" / "hidraw");
  }
  ~SysfsTreeTest() override { fs::remove_all(root); }

  fs::path Class(int n) const { return root / "class" / "hidraw" / ("hidraw" + std::to_string(n)); }

  const fs::path root = fs::temp_directory_path() / ("vboard-sysfs-" + std::to_string(::getpid()));
  SysfsTree tree{root.string()};
};

TEST_F(SysfsTreeTest, UsbDeviceIsLaidOutLikeTheKernelsAndGoesAway) {
  DeviceConfig config;
  config.version = 0x0123;
  config.uniq = "A1";
  ASSERT_EQ(tree.Add(3, config), "");

  // The class entry is a relative symlink into devices. The HID folder name joins the bus, vendor,
  // product and the sequence .0001 of the first device added.
  EXPECT_EQ(fs::read_symlink(Class(3)).string(),
            "../../devices/vboard_hcd.0/usb9/9-1/9-1:1.0/0003:AAAA:EF22.0001/hidraw/hidraw3");
  const fs::path hid = Class(3) / "device";  // followed like any sysfs link
  EXPECT_EQ(Slurp(hid / "uevent"),
            "DRIVER=hid-generic\nHID_ID=0003:0000AAAA:0000EF22\nHID_NAME=Virtual demo board\n"
            "HID_PHYS=usb-vboard_hcd.0-1/input0\nHID_UNIQ=A1\n"
            "MODALIAS=hid:b0003g0001v0000AAAAp0000EF22\n");
  const std::string descriptor = Slurp(hid / "report_descriptor");
  EXPECT_EQ(Bytes(descriptor.begin(), descriptor.end()), kBoardDescriptor);
  // The USB device folder is two levels above the HID device folder.
  EXPECT_EQ(Slurp(hid / ".." / ".." / "bcdDevice"), "0123\n");
  EXPECT_EQ(Slurp(hid / ".." / ".." / "idVendor"), "aaaa\n");
  EXPECT_EQ(Slurp(hid / ".." / ".." / "idProduct"), "ef22\n");
  EXPECT_EQ(Slurp(Class(3) / "dev"), "243:3\n");

  tree.Remove(3);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Class(3))));
  // Remove also deletes the device's port folder, not only the class link.
  EXPECT_FALSE(fs::exists(root / "devices" / "vboard_hcd.0" / "usb9" / "9-1"));
}

TEST_F(SysfsTreeTest, EachDeviceGetsItsOwnPortAndSequence) {
  DeviceConfig mouse;
  mouse.vendor = 0x046D;
  mouse.product = 0xC077;
  ASSERT_EQ(tree.Add(0, mouse), "");
  ASSERT_EQ(tree.Add(1, DeviceConfig{}), "");
  // The second device gets the next port, 9-2, and the sequence .0002, whatever its node number.
  EXPECT_EQ(fs::read_symlink(Class(1)).string(),
            "../../devices/vboard_hcd.0/usb9/9-2/9-2:1.0/0003:AAAA:EF22.0002/hidraw/hidraw1");
  // Adding a node number that is already in use fails with a message.
  EXPECT_NE(tree.Add(1, DeviceConfig{}), "");  // the number is taken

  tree.Remove(0);
  ASSERT_EQ(tree.Add(0, DeviceConfig{}), "");  // port 1 is free again; the sequence goes on
  EXPECT_EQ(fs::read_symlink(Class(0)).string(),
            "../../devices/vboard_hcd.0/usb9/9-1/9-1:1.0/0003:AAAA:EF22.0003/hidraw/hidraw0");
}

TEST_F(SysfsTreeTest, DeviceOnAnotherBusHasNoVersion) {
  DeviceConfig config;
  config.bus = kBusVirtual;
  ASSERT_EQ(tree.Add(0, config), "");
  const fs::path hid = Class(0) / "device";
  // kBusVirtual shows as 0006 in HID_ID, and there is no USB device folder, so there is no
  // bcdDevice.
  EXPECT_NE(Slurp(hid / "uevent").find("HID_ID=0006:0000AAAA:0000EF22\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(hid / ".." / ".." / "bcdDevice"));
  tree.Remove(0);
  // Such a device lives under virtual/uhid instead of a USB port, and Remove deletes it there.
  EXPECT_FALSE(fs::exists(root / "devices" / "vboard_hcd.0" / "virtual" / "uhid" /
                          "0006:AAAA:EF22.0001"));
}

}  // namespace
}  // namespace vboard
