// Where a hidraw node's device lives in sysfs, for the board list and the diagnosis.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace boards::sysfs {

inline constexpr const char* kHidrawClass = "/sys/class/hidraw";

// The HID device's folder of a node path "/dev/hidrawN" (resolved), or nothing.
std::optional<std::filesystem::path> HidFolder(const std::string& node_path,
                                               const std::string& hidraw_class = kHidrawClass);
// The nearest ancestor of `folder` that is a USB device (it has busnum and devnum), or nothing.
std::optional<std::filesystem::path> UsbDevice(const std::filesystem::path& folder);
// The value of KEY=value in a uevent file; empty when absent.
std::string UeventValue(const std::filesystem::path& uevent, const std::string& key);
// A small attribute file's first line; empty when unreadable.
std::string Attribute(const std::filesystem::path& file);

}  // namespace boards::sysfs
