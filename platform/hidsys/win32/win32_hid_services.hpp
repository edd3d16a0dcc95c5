// The HID services of Windows itself: every call goes to the system ("hid.dll" and
// "setupapi.dll" from the system folder, SetupAPI's class lists, the kernel's file calls).
//
// What this adds to the system:
//   - LoadLibraryA looks in the system folder only, so a DLL of the same name planted beside the
//     program or in the current folder is never loaded. Where the loader does not know
//     LOAD_LIBRARY_SEARCH_SYSTEM32 (Windows 7 without its loader update) it loads the file by its
//     full path in the system folder.
//   - Reads end at a cancel without waiting for the device. A handle opened for reading or
//     writing is opened for overlapped I/O whatever the caller asked (the seam's transfers stay
//     synchronous to the caller, and their OVERLAPPED arguments are not used on it), and gets a
//     cancel event. ReadFile starts the system's read into a buffer of its own and waits for it or
//     for the event; CancelIoEx sets the event, for good, and asks the system to cancel too. So
//     the reader returns at once even when the driver ignores the cancel, and a cancel that comes
//     before the read has started is not lost.
//   - A write the device does not take within 5 s fails. WriteFile hands the system a copy of
//     the caller's bytes and waits for the system's write at most that long; then it cancels it
//     and waits a moment for the cancel to end it. (Both panels write from their UI thread: a
//     device that never takes a write must not freeze the window for good.)
//   - A transfer given up on keeps its buffer and record until the system has finished with them,
//     even when the driver ignores the cancel.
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
