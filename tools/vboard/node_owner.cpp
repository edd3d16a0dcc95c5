/*
 * Hands a hidraw node to another account. Where udev runs, it polls udev every 5 ms until udev has
 * initialized the device or the deadline passes, then changes the node's owner and group.
 */
#include "tools/vboard/node_owner.hpp"

#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vboard {

std::string GiveNode(int hidraw, const Account& owner, std::chrono::milliseconds patience) {
  const std::string name = "hidraw" + std::to_string(hidraw);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  if (::access("/run/udev/control", F_OK) == 0) {  // udevd runs
    udev* context = udev_new();
    for (bool handled = false; context != nullptr && !handled;) {
      udev_device* device = udev_device_new_from_subsystem_sysname(context, "hidraw", name.c_str());
      // A device udev has not yet seen gives null and counts as not handled, so the loop keeps
      // polling.
      handled = device != nullptr && udev_device_get_is_initialized(device) > 0;
      udev_device_unref(device);
      if (handled || std::chrono::steady_clock::now() >= deadline) break;
      ::usleep(5000);
    }
    udev_unref(context);
  }
  const std::string node = "/dev/" + name;
  if (::chown(node.c_str(), owner.uid, owner.gid) != 0) {
    return "cannot give " + node + " to its user: " + std::strerror(errno);
  }
  return {};
}

}  // namespace vboard
