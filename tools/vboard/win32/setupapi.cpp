// setupapi.dll of the stand-in: device information lists of the HID interfaces the board program
// serves, with the records, sizes and error codes of the system's own.
#define _SETUPAPI_  // these are the definitions, not imports
#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/hidsys/services.hpp"
#include "tools/vboard/win32/names.hpp"

namespace {

// The device setup class of HID devices, which SP_DEVINFO_DATA reports.
constexpr GUID kHidSetupClass = {
    0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

// One list: a snapshot of the interfaces present when it was made.
struct DeviceList {
  std::vector<std::string> paths;
};

// Lists handed out and not yet destroyed, so that no other handle is ever read through.
std::mutex lists_mutex;
std::set<const DeviceList*>& Live() {
  static std::set<const DeviceList*> live;
  return live;
}

bool IsHidClass(const GUID* guid) {
  return guid != nullptr && std::memcmp(guid, &hidsys::kHidInterfaceClass, sizeof *guid) == 0;
}

BOOL Fail(DWORD error) {
  ::SetLastError(error);
  return FALSE;
}

// The present HID interfaces, as the board program lists them; none when no board runs.
std::vector<std::string> PresentInterfaces() {
  std::vector<std::string> paths;
  const auto lines = vboard::win32::CallBoard(vboard::win32::Instance(), "interfaces");
  if (!lines || lines->back() != "ok") return paths;
  paths.assign(lines->begin(), lines->end() - 1);
  return paths;
}

// The list behind `handle` with the lock held, or null (and the error set) for anything else.
const DeviceList* Find(HDEVINFO handle) {
  const auto* list = static_cast<const DeviceList*>(handle);
  if (Live().count(list) == 0) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return list;
}

// The index of the interface a record of `list` stands for, or -1.
long InterfaceIndex(const DeviceList& list, const SP_DEVICE_INTERFACE_DATA* data) {
  if (data == nullptr || data->cbSize != sizeof *data) return -1;
  const ULONG_PTR index = data->Reserved - 1;  // Reserved holds index + 1, 0 for no interface
  return index < list.paths.size() ? static_cast<long>(index) : -1;
}

}  // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator, HWND /*parent*/,
                                     DWORD flags) {
  if (class_guid == nullptr && !(flags & DIGCF_ALLCLASSES)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* list = new DeviceList;
  // Only the HID interface class has members here, and no enumerator names them.
  const bool hid_interfaces = (flags & DIGCF_DEVICEINTERFACE) &&
                              (IsHidClass(class_guid) || (flags & DIGCF_ALLCLASSES));
  if (hid_interfaces && enumerator == nullptr) list->paths = PresentInterfaces();
  std::lock_guard lock(lists_mutex);
  Live().insert(list);
  ::SetLastError(ERROR_SUCCESS);
  return list;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  const DeviceList* list;
  {
    std::lock_guard lock(lists_mutex);
    list = Find(handle);
    if (list == nullptr) return FALSE;
    Live().erase(list);
  }
  delete list;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* device,
                                        const GUID* interface_class, DWORD index,
                                        SP_DEVICE_INTERFACE_DATA* data) {
  std::lock_guard lock(lists_mutex);
  const DeviceList* list = Find(handle);
  if (list == nullptr) return FALSE;
  if (interface_class == nullptr || data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (data->cbSize != sizeof *data) return Fail(ERROR_INVALID_USER_BUFFER);
  DWORD position = index;
  if (device != nullptr) {
    if (device->cbSize != sizeof *device) return Fail(ERROR_INVALID_USER_BUFFER);
    // Each device has one interface: the one its record was filled from.
    if (index != 0) return Fail(ERROR_NO_MORE_ITEMS);
    position = device->DevInst - 1;
  }
  if (!IsHidClass(interface_class) || position >= list->paths.size()) {
    return Fail(ERROR_NO_MORE_ITEMS);
  }
  data->InterfaceClassGuid = *interface_class;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = position + 1;
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                             SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                             DWORD detail_size, DWORD* required_size,
                                             SP_DEVINFO_DATA* device) {
  std::lock_guard lock(lists_mutex);
  const DeviceList* list = Find(handle);
  if (list == nullptr) return FALSE;
  if (data != nullptr && data->cbSize != sizeof *data) return Fail(ERROR_INVALID_USER_BUFFER);
  const long index = InterfaceIndex(*list, data);
  if (index < 0) return Fail(ERROR_INVALID_PARAMETER);
  const std::string& path = list->paths[static_cast<std::size_t>(index)];
  const DWORD needed =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  if (detail == nullptr ? detail_size != 0 : detail->cbSize != sizeof *detail) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (device != nullptr && device->cbSize != sizeof *device) return Fail(ERROR_INVALID_USER_BUFFER);
  if (required_size != nullptr) *required_size = needed;
  if (detail_size < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  if (device != nullptr) {
    device->ClassGuid = kHidSetupClass;
    device->DevInst = static_cast<DWORD>(index + 1);
    device->Reserved = static_cast<ULONG_PTR>(index + 1);
  }
  return TRUE;
}

}  // extern "C"
