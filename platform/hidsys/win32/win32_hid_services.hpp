// The HID services of Windows itself: every call goes to the system ("hid.dll" and
// "setupapi.dll" from the system folder, SetupAPI's class lists, the kernel's file calls).
//
// Two calls add to what the system does:
//   - LoadLibraryA looks in the system folder only, so a DLL of the same name planted beside the
//     program or in the current folder is never loaded.
//   - CancelIoEx works on synchronous handles. A synchronous ReadFile ends early only through
//     CancelSynchronousIo on the thread inside it, and that misses a thread that has not yet
//     reached the system. So each read registers its thread under its handle and starts only
//     while the handle is not marked cancelled; CancelIoEx marks the handle, then cancels the
//     registered threads until none is left inside. The mark lasts until CloseHandle.
#pragma once

#include "platform/hidsys/services.hpp"

namespace hidsys {

class Win32HidServices final : public Services {
 public:
  Module LoadLibraryA(const char* name) override;
  Proc GetProcAddress(Module library, const char* entry) override;
  Bool FreeLibrary(Module library) override;
  DevInfo SetupDiGetClassDevsA(const Guid* interface_class, const char* enumerator,
                               void* parent_window, std::uint32_t flags) override;
  Bool SetupDiDestroyDeviceInfoList(DevInfo list) override;
  Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share_mode,
                     SecurityAttributes* security, std::uint32_t disposition, std::uint32_t flags,
                     Handle template_file) override;
  Bool CloseHandle(Handle handle) override;
  Bool ReadFile(Handle handle, void* buffer, std::uint32_t length, std::uint32_t* bytes_read,
                void* overlapped) override;
  Bool WriteFile(Handle handle, const void* buffer, std::uint32_t length,
                 std::uint32_t* bytes_written, void* overlapped) override;
  Bool CancelIoEx(Handle handle, void* overlapped) override;
};

}  // namespace hidsys
