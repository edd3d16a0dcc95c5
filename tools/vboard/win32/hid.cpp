// hid.dll of the stand-in: the attribute and capability queries for handles on the board
// program's device pipes. Every device it serves has the demo board's report layout: a 4-byte
// input report and a 2-byte output report, report id included, on a vendor-defined page.
#include <windows.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/hidsys/services.hpp"
#include "tools/vboard/win32/names.hpp"

namespace {

using hidsys::HiddAttributes;
using hidsys::HidpCaps;

constexpr NTSTATUS kHidpStatusInvalidPreparsedData = static_cast<NTSTATUS>(0xC0110001);

// The identity of the device behind `handle`, when it is one of the board's device pipes.
std::optional<vboard::win32::Identity> DeviceIdentity(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::nullopt;
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return std::nullopt;
  alignas(FILE_NAME_INFO) char buffer[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR)];
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, buffer, sizeof buffer)) {
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
  std::string name;
  for (DWORD i = 0; i < info->FileNameLength / sizeof(WCHAR); ++i) {
    const WCHAR c = info->FileName[i];
    if (c == 0 || c > 0x7F) return std::nullopt;
    name += static_cast<char>(c);
  }
  return vboard::win32::IdentityFromPipeName(name);
}

// Preparsed data handed out and not yet freed, so that no other pointer is ever read through.
struct Preparsed {
  HidpCaps caps;
};
std::mutex preparsed_mutex;
std::set<const Preparsed*>& Live() {
  static std::set<const Preparsed*> live;
  return live;
}

bool Fail(DWORD error) {
  ::SetLastError(error);
  return false;
}

}  // namespace

extern "C" {

void HIDSYS_CALL HidD_GetHidGuid(hidsys::Guid* guid) {
  if (guid != nullptr) *guid = hidsys::kHidInterfaceClass;
}

BOOLEAN HIDSYS_CALL HidD_GetAttributes(HANDLE device,
                                                             HiddAttributes* attributes) {
  if (attributes == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto identity = DeviceIdentity(device);
  if (!identity) return Fail(ERROR_INVALID_FUNCTION);
  attributes->Size = sizeof *attributes;
  attributes->VendorID = identity->vendor;
  attributes->ProductID = identity->product;
  attributes->VersionNumber = identity->version;
  return TRUE;
}

BOOLEAN HIDSYS_CALL HidD_GetPreparsedData(HANDLE device,
                                                                hidsys::PreparsedData* data) {
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!DeviceIdentity(device)) return Fail(ERROR_INVALID_FUNCTION);
  auto* preparsed = new Preparsed{};
  preparsed->caps.Usage = 0x01;
  preparsed->caps.UsagePage = 0xFF00;
  preparsed->caps.InputReportByteLength = 4;
  preparsed->caps.OutputReportByteLength = 2;
  std::lock_guard lock(preparsed_mutex);
  Live().insert(preparsed);
  *data = preparsed;
  return TRUE;
}

BOOLEAN HIDSYS_CALL HidD_FreePreparsedData(hidsys::PreparsedData data) {
  const auto* preparsed = static_cast<const Preparsed*>(data);
  {
    std::lock_guard lock(preparsed_mutex);
    if (Live().erase(preparsed) == 0) return Fail(ERROR_INVALID_PARAMETER);
  }
  delete preparsed;
  return TRUE;
}

NTSTATUS HIDSYS_CALL HidP_GetCaps(hidsys::PreparsedData data,
                                                        HidpCaps* caps) {
  const auto* preparsed = static_cast<const Preparsed*>(data);
  std::lock_guard lock(preparsed_mutex);
  if (caps == nullptr || Live().count(preparsed) == 0) return kHidpStatusInvalidPreparsedData;
  *caps = preparsed->caps;
  return hidsys::kHidpStatusSuccess;
}

}  // extern "C"
