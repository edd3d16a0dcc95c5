/*
 * Reads sysfs with error codes and plain streams, so a missing or unreadable entry gives nothing
 * or an empty string instead of throwing.
 */
#include "boards/sysfs.hpp"

#include <fstream>

namespace boards::sysfs {

namespace fs = std::filesystem;

std::optional<fs::path> HidFolder(const std::string& node_path, const std::string& hidraw_class) {
  const std::string name = fs::path(node_path).filename().string();
  if (!name.starts_with("hidraw")) return std::nullopt;
  std::error_code ec;
  // canonical follows the hidraw device link to the real HID folder, whose parents lead up to the
  // USB device.
  fs::path folder = fs::canonical(fs::path(hidraw_class) / name / "device", ec);
  if (ec) return std::nullopt;
  return folder;
}

std::optional<fs::path> UsbDevice(const fs::path& folder) {
  std::error_code ec;
  // Climbs toward the root; "/" has no relative path, so the walk stops there.
  for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
    if (fs::exists(at / "busnum", ec) && fs::exists(at / "devnum", ec)) return at;
  }
  return std::nullopt;
}

std::string UeventValue(const fs::path& uevent, const std::string& key) {
  std::ifstream in(uevent);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

std::string Attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace boards::sysfs
