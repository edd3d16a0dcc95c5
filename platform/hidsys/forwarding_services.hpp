// Services that pass every call on to other services. Measuring and counting wrappers derive
// from it and override only the calls they look at.
#pragma once

#include "platform/hidsys/services.hpp"

namespace hidsys {

// Passes each Services call unchanged to the inner services given at construction and returns what
// they return. A wrapper that derives from it overrides only the calls it measures or counts and
// forwards the rest. An override does its own work, then reaches the wrapped object through
// inner() or the base method. Wrappers can be stacked, since each is itself a Services.
class ForwardingServices : public Services {
 public:
  explicit ForwardingServices(Services& inner) : inner_(inner) {}

  Module LoadLibraryA(const char* name) override { return inner_.LoadLibraryA(name); }
  Proc GetProcAddress(Module library, const char* entry) override {
    return inner_.GetProcAddress(library, entry);
  }
  Bool FreeLibrary(Module library) override { return inner_.FreeLibrary(library); }
  DevInfo SetupDiGetClassDevsA(const Guid* interface_class, const char* enumerator,
                               void* parent_window, std::uint32_t flags) override {
    return inner_.SetupDiGetClassDevsA(interface_class, enumerator, parent_window, flags);
  }
  Bool SetupDiDestroyDeviceInfoList(DevInfo list) override {
    return inner_.SetupDiDestroyDeviceInfoList(list);
  }
  Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share_mode,
                     SecurityAttributes* security, std::uint32_t disposition, std::uint32_t flags,
                     Handle template_file) override {
    return inner_.CreateFileA(path, access, share_mode, security, disposition, flags,
                              template_file);
  }
  Bool CloseHandle(Handle handle) override { return inner_.CloseHandle(handle); }
  Bool ReadFile(Handle handle, void* buffer, std::uint32_t length, std::uint32_t* bytes_read,
                void* overlapped) override {
    return inner_.ReadFile(handle, buffer, length, bytes_read, overlapped);
  }
  Bool WriteFile(Handle handle, const void* buffer, std::uint32_t length,
                 std::uint32_t* bytes_written, void* overlapped) override {
    return inner_.WriteFile(handle, buffer, length, bytes_written, overlapped);
  }
  Bool CancelIoEx(Handle handle, void* overlapped) override {
    return inner_.CancelIoEx(handle, overlapped);
  }

 protected:
  // Gives derived overrides the wrapped services directly; calling the virtual method on this
  // object instead would re-enter the override.
  Services& inner() { return inner_; }

 private:
  // Held by reference, not owned: the inner services must outlive this wrapper. The reference
  // member also leaves copy assignment deleted.
  Services& inner_;
};

}  // namespace hidsys
