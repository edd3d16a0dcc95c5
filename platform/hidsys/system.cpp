#include <atomic>

#include "platform/hidsys/services.hpp"

namespace hidsys {
namespace {

// Stands in for the platform until its backend is built: nothing loads and nothing is listed.
class NoServices final : public Services {
 public:
  Module LoadLibraryA(const char*) override { return nullptr; }
  Proc GetProcAddress(Module, const char*) override { return nullptr; }
  Bool FreeLibrary(Module) override { return 0; }
  DevInfo SetupDiGetClassDevsA(const Guid*, const char*, void*, std::uint32_t) override {
    return kInvalidDevInfo;
  }
  Bool SetupDiDestroyDeviceInfoList(DevInfo) override { return 0; }
  Handle CreateFileA(const char*, std::uint32_t, std::uint32_t, SecurityAttributes*,
                     std::uint32_t, std::uint32_t, Handle) override {
    return kInvalidHandle;
  }
  Bool CloseHandle(Handle) override { return 0; }
  Bool ReadFile(Handle, void*, std::uint32_t, std::uint32_t*, void*) override { return 0; }
  Bool WriteFile(Handle, const void*, std::uint32_t, std::uint32_t*, void*) override { return 0; }
  Bool CancelIoEx(Handle, void*) override { return 0; }
};

Services& PlatformServices() {
  static NoServices services;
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
