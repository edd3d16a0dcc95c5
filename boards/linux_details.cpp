// Linux: a board's node /dev/hidrawN is described by /sys/class/hidraw/hidrawN: its device link
// names the HID device's folder (uevent: HID_UNIQ, the serial number string), whose nearest USB
// device ancestor is named by its port path ("1-1.4").
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "boards/boards.hpp"
#include "boards/sysfs.hpp"

namespace boards::detail {

void Describe(Board& board) {
  const auto hid_folder = sysfs::HidFolder(board.path);
  if (!hid_folder) return;
  board.serial = sysfs::UeventValue(*hid_folder / "uevent", "HID_UNIQ");
  if (const auto usb_device = sysfs::UsbDevice(*hid_folder)) {
    board.port = usb_device->filename().string();
  }
}

void LastError(const std::string& path, Board& board) {
  int error = errno;
  if (!path.empty()) {
    // The reason of the services' failed open is asked of the node itself, with the same access.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      error = 0;
    } else {
      error = errno;
    }
  }
  board.error = error;
  board.reason = error != 0 ? ErrorText(error) : "the open failed";
}

std::string ErrorText(long error) { return std::strerror(static_cast<int>(error)); }

bool IsAccessDenied(long error) { return error == EACCES || error == EPERM; }

}  // namespace boards::detail
