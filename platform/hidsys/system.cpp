#include <atomic>

#include "platform/hidsys/services.hpp"

#if defined(__linux__)
#include "platform/hidsys/linux/linux_hid_services.hpp"
#elif defined(_WIN32)
#include "platform/hidsys/win32/win32_hid_services.hpp"
#endif

namespace hidsys {
namespace {

Services& PlatformServices() {
  // Never destroyed: a thread still reading at exit may use it.
#if defined(_WIN32)
  static Services& services = *new Win32HidServices;
#else
  static Services& services = *new LinuxHidServices;
#endif
  return services;
}

// Services put in place by a test; null for the platform's own.
std::atomic<Services*> installed{nullptr};

}  // namespace

Services& System() {
  Services* services = installed.load(std::memory_order_acquire);
  return services != nullptr ? *services : PlatformServices();
}

ScopedSystem::ScopedSystem(Services& services)
    : previous_(installed.exchange(&services, std::memory_order_acq_rel)) {}

ScopedSystem::~ScopedSystem() { installed.store(previous_, std::memory_order_release); }

}  // namespace hidsys
