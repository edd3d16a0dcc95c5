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
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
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

// A handle on the calling thread with the right CancelSynchronousIo needs, made once per thread.
HANDLE CancellableSelf() {
  struct Self {
    HANDLE thread = nullptr;
    Self() {
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                        &thread, THREAD_TERMINATE, FALSE, 0);
    }
    ~Self() {
      if (thread != nullptr) ::CloseHandle(thread);
    }
  };
  thread_local Self self;
  return self.thread;
}

// Which threads are inside a read on which handle, and which handles are cancelled. Its lock is
// held to check and register a read, and to cancel, never across the read itself; a cancel that
// holds it knows that every registered thread is still inside its read or about to enter it, so
// CancelSynchronousIo can never hit another call of that thread.
class ReadRegistry {
 public:
  static ReadRegistry& Instance() {
    // Never destroyed: a thread may still be reading while the process exits.
    static ReadRegistry& registry = *new ReadRegistry;
    return registry;
  }

  // False when the handle is cancelled; the read must not start then.
  bool Enter(HANDLE handle, HANDLE self) {
    std::lock_guard lock(mutex_);
    State& state = handles_[handle];
    if (state.cancelled) return false;
    state.readers.push_back({::GetCurrentThreadId(), self});
    return true;
  }

  void Leave(HANDLE handle) {
    std::lock_guard lock(mutex_);
    if (auto it = handles_.find(handle); it != handles_.end()) {
      std::erase_if(it->second.readers,
                    [id = ::GetCurrentThreadId()](const Reader& r) { return r.id == id; });
    }
    left_.notify_all();
  }

  // Marks the handle and returns once no thread is inside a read on it. A thread registered but
  // not yet inside the system is not found by CancelSynchronousIo, so the cancel is repeated
  // until the thread has come in and been sent back out.
  void Cancel(HANDLE handle) {
    std::unique_lock lock(mutex_);
    handles_[handle].cancelled = true;
    for (;;) {
      auto it = handles_.find(handle);
      if (it == handles_.end() || it->second.readers.empty()) return;
      for (const Reader& reader : it->second.readers) ::CancelSynchronousIo(reader.thread);
      left_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  // Before the handle is closed: the system may hand its value out again.
  void Forget(HANDLE handle) {
    std::lock_guard lock(mutex_);
    handles_.erase(handle);
  }

 private:
  struct Reader {
    DWORD id;
    HANDLE thread;
  };
  struct State {
    bool cancelled = false;
    std::vector<Reader> readers;
  };

  std::mutex mutex_;
  std::condition_variable left_;
  std::map<HANDLE, State> handles_;
};

}  // namespace

Module Win32HidServices::LoadLibraryA(const char* name) {
  return ::LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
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
  return ::CreateFileA(path, access, share_mode, reinterpret_cast<SECURITY_ATTRIBUTES*>(security),
                       disposition, flags, template_file);
}

Bool Win32HidServices::CloseHandle(Handle handle) {
  ReadRegistry::Instance().Forget(handle);
  return ::CloseHandle(handle);
}

Bool Win32HidServices::ReadFile(Handle handle, void* buffer, std::uint32_t length,
                                std::uint32_t* bytes_read, void* overlapped) {
  if (bytes_read != nullptr) *bytes_read = 0;
  const HANDLE self = CancellableSelf();
  if (self == nullptr) return FALSE;  // GetLastError tells why the thread handle was refused
  ReadRegistry& registry = ReadRegistry::Instance();
  if (!registry.Enter(handle, self)) {
    ::SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
  }
  DWORD count = 0;
  const BOOL ok = ::ReadFile(handle, buffer, length, &count, static_cast<OVERLAPPED*>(overlapped));
  const DWORD error = ::GetLastError();
  registry.Leave(handle);
  if (bytes_read != nullptr) *bytes_read = count;
  ::SetLastError(error);
  return ok;
}

Bool Win32HidServices::WriteFile(Handle handle, const void* buffer, std::uint32_t length,
                                 std::uint32_t* bytes_written, void* overlapped) {
  DWORD count = 0;
  const BOOL ok = ::WriteFile(handle, buffer, length, &count, static_cast<OVERLAPPED*>(overlapped));
  if (bytes_written != nullptr) *bytes_written = count;
  return ok;
}

Bool Win32HidServices::CancelIoEx(Handle handle, void* overlapped) {
  // A value that is no handle is refused before it takes a place in the registry.
  DWORD handle_flags = 0;
  if (!::GetHandleInformation(handle, &handle_flags)) return FALSE;
  ::CancelIoEx(handle, static_cast<OVERLAPPED*>(overlapped));  // reads started with OVERLAPPED
  ReadRegistry::Instance().Cancel(handle);
  return TRUE;
}

}  // namespace hidsys
