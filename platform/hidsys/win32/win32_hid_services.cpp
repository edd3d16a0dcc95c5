#include "platform/hidsys/win32/win32_hid_services.hpp"

// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on
// mingw's HID headers declare their functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hidsys {

// The seam's records are the system's own, so they are passed on as they are.
static_assert(sizeof(Guid) == sizeof(GUID));
static_assert(sizeof(DeviceInterfaceData) == sizeof(SP_DEVICE_INTERFACE_DATA));
static_assert(offsetof(DeviceInterfaceData, InterfaceClassGuid) ==
              offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid));
static_assert(offsetof(DeviceInterfaceData, Flags) == offsetof(SP_DEVICE_INTERFACE_DATA, Flags));
static_assert(offsetof(DeviceInterfaceData, Reserved) ==
              offsetof(SP_DEVICE_INTERFACE_DATA, Reserved));
static_assert(kDetailDataSize == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
static_assert(kDetailPathOffset == offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
static_assert(sizeof(HiddAttributes) == sizeof(HIDD_ATTRIBUTES));
static_assert(offsetof(HiddAttributes, VendorID) == offsetof(HIDD_ATTRIBUTES, VendorID));
static_assert(offsetof(HiddAttributes, ProductID) == offsetof(HIDD_ATTRIBUTES, ProductID));
static_assert(offsetof(HiddAttributes, VersionNumber) ==
              offsetof(HIDD_ATTRIBUTES, VersionNumber));
static_assert(sizeof(HidpCaps) == sizeof(HIDP_CAPS));
static_assert(offsetof(HidpCaps, InputReportByteLength) ==
              offsetof(HIDP_CAPS, InputReportByteLength));
static_assert(offsetof(HidpCaps, OutputReportByteLength) ==
              offsetof(HIDP_CAPS, OutputReportByteLength));
static_assert(kHidpStatusSuccess == HIDP_STATUS_SUCCESS);
static_assert(sizeof(SecurityAttributes) == sizeof(SECURITY_ATTRIBUTES));
static_assert(offsetof(SecurityAttributes, bInheritHandle) ==
              offsetof(SECURITY_ATTRIBUTES, bInheritHandle));
static_assert(kDigcfPresent == DIGCF_PRESENT && kDigcfDeviceInterface == DIGCF_DEVICEINTERFACE);
static_assert(kGenericRead == GENERIC_READ && kGenericWrite == GENERIC_WRITE);
static_assert(kFileShareRead == FILE_SHARE_READ && kFileShareWrite == FILE_SHARE_WRITE);
static_assert(kOpenExisting == OPEN_EXISTING);

namespace {

// How long a write may take before it is given up on: as long as Linux' USB HID driver waits for
// a device to take an output report.
constexpr DWORD kWriteLimitMs = 5000;
// How long a cancelled write may take to end before the services leave it to the system.
constexpr DWORD kCancelGraceMs = 1000;

// An event of the system's own, closed with its owner.
class Event {
 public:
  Event() : handle_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  HANDLE handle() const { return handle_; }
  bool IsSet() const { return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE handle_;
};

// A read or write the system works on: the record and the buffer it fills or takes, and the
// event it sets once it has finished with both.
struct SystemTransfer {
  explicit SystemTransfer(std::uint32_t length) : buffer(length) {
    overlapped.hEvent = done.handle();
  }

  Event done;
  OVERLAPPED overlapped{};
  std::vector<std::uint8_t> buffer;
};

// Handles opened for transfers, each with its cancel event, and the transfers given up on while
// the system was still working on them. The lock is held only to look up, add or remove, never
// across a wait.
class Transfers {
 public:
  static Transfers& Instance() {
    // Never destroyed: a thread may still be reading while the process exits.
    static Transfers& transfers = *new Transfers;
    return transfers;
  }

  void Add(HANDLE handle, std::shared_ptr<Event> cancelled) {
    std::lock_guard lock(mutex_);
    handles_[handle] = std::move(cancelled);
  }
  // The handle's cancel event; null for a handle not opened for transfers here.
  std::shared_ptr<Event> Find(HANDLE handle) const {
    std::lock_guard lock(mutex_);
    const auto found = handles_.find(handle);
    return found == handles_.end() ? nullptr : found->second;
  }
  // Before the handle is closed: the system may hand its value out again.
  void Remove(HANDLE handle) {
    std::lock_guard lock(mutex_);
    handles_.erase(handle);
  }

  // Keeps a transfer until the system has finished with it, which a driver that ignores cancels
  // may do much later, or never; the system still uses its record and buffer until then.
  void Abandon(std::unique_ptr<SystemTransfer> transfer) {
    std::lock_guard lock(mutex_);
    std::erase_if(abandoned_, [](const auto& earlier) { return earlier->done.IsSet(); });
    if (!transfer->done.IsSet()) abandoned_.push_back(std::move(transfer));
  }

 private:
  mutable std::mutex mutex_;
  std::map<HANDLE, std::shared_ptr<Event>> handles_;
  std::vector<std::unique_ptr<SystemTransfer>> abandoned_;
};

}  // namespace

Module Win32HidServices::LoadLibraryA(const char* name) {
  HMODULE library = ::LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library != nullptr || name == nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER) {
    return library;
  }
  // A system whose loader does not know the flag (Windows 7 without its loader update): the full
  // path in the system folder, whose own dependencies are then looked for there first as well.
  char folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryA(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  const std::string path = std::string(folder, length) + "\\" + name;
  return ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

Proc Win32HidServices::GetProcAddress(Module library, const char* entry) {
  return reinterpret_cast<Proc>(::GetProcAddress(static_cast<HMODULE>(library), entry));
}

Bool Win32HidServices::FreeLibrary(Module library) {
  return ::FreeLibrary(static_cast<HMODULE>(library));
}

DevInfo Win32HidServices::SetupDiGetClassDevsA(const Guid* interface_class, const char* enumerator,
                                               void* parent_window, std::uint32_t flags) {
  return ::SetupDiGetClassDevsA(reinterpret_cast<const GUID*>(interface_class), enumerator,
                                static_cast<HWND>(parent_window), flags);
}

Bool Win32HidServices::SetupDiDestroyDeviceInfoList(DevInfo list) {
  return ::SetupDiDestroyDeviceInfoList(list);
}

Handle Win32HidServices::CreateFileA(const char* path, std::uint32_t access,
                                     std::uint32_t share_mode, SecurityAttributes* security,
                                     std::uint32_t disposition, std::uint32_t flags,
                                     Handle template_file) {
  if ((access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
    return ::CreateFileA(path, access, share_mode, reinterpret_cast<SECURITY_ATTRIBUTES*>(security),
                         disposition, flags, template_file);
  }
  auto cancelled = std::make_shared<Event>();
  if (cancelled->handle() == nullptr) return INVALID_HANDLE_VALUE;
  HANDLE handle =
      ::CreateFileA(path, access, share_mode, reinterpret_cast<SECURITY_ATTRIBUTES*>(security),
                    disposition, flags | FILE_FLAG_OVERLAPPED, template_file);
  if (handle != INVALID_HANDLE_VALUE) Transfers::Instance().Add(handle, std::move(cancelled));
  return handle;
}

Bool Win32HidServices::CloseHandle(Handle handle) {
  Transfers::Instance().Remove(handle);
  return ::CloseHandle(handle);
}

Bool Win32HidServices::ReadFile(Handle handle, void* buffer, std::uint32_t length,
                                std::uint32_t* bytes_read, void* overlapped) {
  if (bytes_read != nullptr) *bytes_read = 0;
  const std::shared_ptr<Event> cancelled = Transfers::Instance().Find(handle);
  if (cancelled == nullptr) {
    // Not open for transfers here: the system says why it cannot be read.
    DWORD count = 0;
    const BOOL ok =
        ::ReadFile(handle, buffer, length, &count, static_cast<OVERLAPPED*>(overlapped));
    if (bytes_read != nullptr) *bytes_read = count;
    return ok;
  }
  if (buffer == nullptr && length > 0) {
    ::SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (cancelled->IsSet()) {
    ::SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
  }
  auto read = std::make_unique<SystemTransfer>(length);
  if (read->done.handle() == nullptr) return FALSE;
  if (!::ReadFile(handle, read->buffer.data(), length, nullptr, &read->overlapped)) {
    const DWORD error = ::GetLastError();
    // ERROR_MORE_DATA: a message longer than the buffer, whose first part has been read.
    if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return FALSE;
  }
  // A cancel set before the read started is seen here as well as one set during it.
  const HANDLE waits[] = {read->done.handle(), cancelled->handle()};
  if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &read->overlapped);
    Transfers::Instance().Abandon(std::move(read));
    ::SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
  }
  DWORD count = 0;
  const BOOL ok = ::GetOverlappedResult(handle, &read->overlapped, &count, FALSE);
  const DWORD error = ::GetLastError();
  count = std::min<DWORD>(count, length);
  if (count > 0) std::memcpy(buffer, read->buffer.data(), count);
  if (bytes_read != nullptr) *bytes_read = count;
  ::SetLastError(error);
  return ok;
}

Bool Win32HidServices::WriteFile(Handle handle, const void* buffer, std::uint32_t length,
                                 std::uint32_t* bytes_written, void* overlapped) {
  if (bytes_written != nullptr) *bytes_written = 0;
  DWORD count = 0;
  BOOL ok = FALSE;
  if (Transfers::Instance().Find(handle) == nullptr) {
    ok = ::WriteFile(handle, buffer, length, &count, static_cast<OVERLAPPED*>(overlapped));
  } else {
    if (buffer == nullptr && length > 0) {
      ::SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    // From a copy of the services' own, which a write given up on can be left with.
    auto write = std::make_unique<SystemTransfer>(length);
    if (write->done.handle() == nullptr) return FALSE;
    if (length > 0) std::memcpy(write->buffer.data(), buffer, length);
    ok = ::WriteFile(handle, write->buffer.data(), length, nullptr, &write->overlapped);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return FALSE;
    if (::WaitForSingleObject(write->done.handle(), kWriteLimitMs) != WAIT_OBJECT_0) {
      // A device that takes no output: the write fails rather than hold its caller, which may
      // be a UI thread, for good.
      ::CancelIoEx(handle, &write->overlapped);
      if (::WaitForSingleObject(write->done.handle(), kCancelGraceMs) != WAIT_OBJECT_0) {
        Transfers::Instance().Abandon(std::move(write));
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
      }
    }
    // Ended by the system: written, failed, or cancelled (ERROR_OPERATION_ABORTED).
    ok = ::GetOverlappedResult(handle, &write->overlapped, &count, FALSE);
  }
  if (bytes_written != nullptr) *bytes_written = count;
  return ok;
}

Bool Win32HidServices::CancelIoEx(Handle handle, void* /*overlapped*/) {
  const std::shared_ptr<Event> cancelled = Transfers::Instance().Find(handle);
  if (cancelled == nullptr) {
    // No transfers to end; a value that is no handle is refused.
    DWORD handle_flags = 0;
    return ::GetHandleInformation(handle, &handle_flags);
  }
  ::SetEvent(cancelled->handle());
  // The system's own cancel too, for a driver that honours it; no read waits for it.
  ::CancelIoEx(handle, nullptr);
  return TRUE;
}

}  // namespace hidsys
