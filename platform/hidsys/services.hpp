// The operating system's HID services, as one small interface.
//
// The calls are shaped like the Windows services the HID code was designed against (library
// load and by-name lookup, SetupAPI class lists and interface enumeration, hid.dll attribute and
// capability queries, file open/read/write/close on an interface path), so that the code above
// this seam is written once and runs unchanged on every platform:
//   - linux/ serves them from /sys/class/hidraw and /dev/hidrawN,
//   - win32/ passes them to the real system,
//   - fake/ scripts them for tests.
//
// Calls "linked" into the program are virtual members. Entries that callers look up by name at
// each call (GetProcAddress) are plain function pointers of the types below; a backend that is
// not the real system serves them from functions of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define HIDSYS_CALL __stdcall
#else
#define HIDSYS_CALL
#endif

namespace hidsys {

using Bool = std::int32_t;     // BOOL: nonzero is true
using Boolean = std::uint8_t;  // BOOLEAN
using Handle = void*;          // HANDLE
using DevInfo = void*;         // HDEVINFO
using Module = void*;          // HMODULE
using Proc = void(HIDSYS_CALL*)();  // FARPROC: cast to the entry's own type before calling

inline const Handle kInvalidHandle = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));
inline const DevInfo kInvalidDevInfo = reinterpret_cast<DevInfo>(static_cast<std::intptr_t>(-1));

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

// The HID interface class, as HidD_GetHidGuid gives it.
inline constexpr Guid kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// SP_DEVICE_INTERFACE_DATA: 28 bytes in a 32-bit build, 32 in a 64-bit one.
struct DeviceInterfaceData {
  std::uint32_t cbSize;
  Guid InterfaceClassGuid;
  std::uint32_t Flags;
  std::uintptr_t Reserved;
};
static_assert(sizeof(DeviceInterfaceData) == (sizeof(void*) == 4 ? 28 : 32));

// SP_DEVICE_INTERFACE_DETAIL_DATA_A: cbSize, then the NUL-terminated path at offset 4.
inline constexpr std::size_t kDetailPathOffset = 4;
// The value cbSize must hold: the size of the fixed part, 5 in a 32-bit build, 8 in a 64-bit one.
inline constexpr std::uint32_t kDetailDataSize = sizeof(void*) == 4 ? 5 : 8;

// HIDD_ATTRIBUTES; Size holds 10, the sum of the field widths.
struct HiddAttributes {
  std::uint32_t Size;
  std::uint16_t VendorID;
  std::uint16_t ProductID;
  std::uint16_t VersionNumber;
};
inline constexpr std::uint32_t kHiddAttributesSize = 10;
static_assert(kHiddAttributesSize ==
              offsetof(HiddAttributes, VersionNumber) + sizeof(HiddAttributes::VersionNumber));

// HIDP_CAPS, up to the report lengths (the rest is reserved space in the real record).
struct HidpCaps {
  std::uint16_t Usage;
  std::uint16_t UsagePage;
  std::uint16_t InputReportByteLength;   // report id byte included
  std::uint16_t OutputReportByteLength;  // report id byte included
  std::uint16_t FeatureReportByteLength;
  std::uint16_t Reserved[17];
  std::uint16_t NumberFields[10];
};
inline constexpr std::int32_t kHidpStatusSuccess = 0x00110000;

// SECURITY_ATTRIBUTES: nLength is 12 in a 32-bit build.
struct SecurityAttributes {
  std::uint32_t nLength;
  void* lpSecurityDescriptor;
  Bool bInheritHandle;
};
static_assert(sizeof(SecurityAttributes) == (sizeof(void*) == 4 ? 12 : 24));

using PreparsedData = void*;

// Flags and access rights, with the system's values.
inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kOpenExisting = 3;

// Library names and the entries looked up in them by name.
inline constexpr const char* kHidLibrary = "hid.dll";
inline constexpr const char* kSetupLibrary = "setupapi.dll";

using HidD_GetHidGuidFn = void(HIDSYS_CALL*)(Guid* guid);
using HidD_GetAttributesFn = Boolean(HIDSYS_CALL*)(Handle device, HiddAttributes* attributes);
using HidD_GetPreparsedDataFn = Boolean(HIDSYS_CALL*)(Handle device, PreparsedData* data);
using HidD_FreePreparsedDataFn = Boolean(HIDSYS_CALL*)(PreparsedData data);
using HidP_GetCapsFn = std::int32_t(HIDSYS_CALL*)(PreparsedData data, HidpCaps* caps);
using SetupDiEnumDeviceInterfacesFn = Bool(HIDSYS_CALL*)(DevInfo list, void* device_info_data,
                                                          const Guid* interface_class,
                                                          std::uint32_t index,
                                                          DeviceInterfaceData* interface_data);
using SetupDiGetDeviceInterfaceDetailAFn = Bool(HIDSYS_CALL*)(
    DevInfo list, DeviceInterfaceData* interface_data, void* detail, std::uint32_t detail_size,
    std::uint32_t* required_size, void* device_info_data);

class Services {
 public:
  virtual ~Services() = default;

  // Library load and by-name lookup. A null module or entry means "not available".
  virtual Module LoadLibraryA(const char* name) = 0;
  virtual Proc GetProcAddress(Module library, const char* entry) = 0;
  virtual Bool FreeLibrary(Module library) = 0;

  // Device information lists; failure gives kInvalidDevInfo.
  virtual DevInfo SetupDiGetClassDevsA(const Guid* interface_class, const char* enumerator,
                                       void* parent_window, std::uint32_t flags) = 0;
  virtual Bool SetupDiDestroyDeviceInfoList(DevInfo list) = 0;

  // Files on an interface path; failure gives kInvalidHandle. Access 0 asks for a handle good for
  // attribute queries only, which needs no access rights to the device.
  virtual Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share_mode,
                             SecurityAttributes* security, std::uint32_t disposition,
                             std::uint32_t flags, Handle template_file) = 0;
  virtual Bool CloseHandle(Handle handle) = 0;
  // A read waits until one input report has arrived (report id first in the buffer) or fails.
  virtual Bool ReadFile(Handle handle, void* buffer, std::uint32_t length,
                        std::uint32_t* bytes_read, void* overlapped) = 0;
  virtual Bool WriteFile(Handle handle, const void* buffer, std::uint32_t length,
                         std::uint32_t* bytes_written, void* overlapped) = 0;
  // Makes a read pending on the handle, in any thread, and every later read on it fail at once.
  // Used on a handle that is about to be closed, so that no thread stays blocked in it. Returns
  // without waiting for the reading thread.
  virtual Bool CancelIoEx(Handle handle, void* overlapped) = 0;
};

// The services the program uses: the platform's own unless a test has put others in place.
Services& System();

// Puts other services in place for the lifetime of the object (tests only).
class ScopedSystem {
 public:
  explicit ScopedSystem(Services& services);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  Services* previous_;
};

}  // namespace hidsys
