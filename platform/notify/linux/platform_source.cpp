/*
 * On Linux, notices come from a DevWatchSource with default options.
 */
#include "platform/notify/device_change_source.hpp"
#include "platform/notify/linux/dev_watch_source.hpp"

namespace notify {

std::unique_ptr<DeviceChangeSource> MakePlatformSource() { return std::make_unique<DevWatchSource>(); }

}  // namespace notify
