/*
 * On Windows, notices come from a DeviceWindowSource's hidden window.
 */
#include "platform/notify/device_change_source.hpp"
#include "platform/notify/win32/device_window_source.hpp"

namespace notify {

std::unique_ptr<DeviceChangeSource> MakePlatformSource() {
  return std::make_unique<DeviceWindowSource>();
}

}  // namespace notify
