#include "hid/hid.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace hid {
namespace {

std::atomic<hidsys::Module> hid_library{nullptr};
std::atomic<hidsys::Module> setup_library{nullptr};

// Interface indices the walk examines: 0 to 255.
constexpr std::uint32_t kMaxInterfaces = 256;

// Looks `entry` up in `library` now; null when the library or the entry is missing.
template <typename Fn>
Fn Entry(hidsys::Module library, const char* entry) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Fn>(hidsys::System().GetProcAddress(library, entry));
}

hidsys::Handle ToSystem(HidHandle handle) {
  return reinterpret_cast<hidsys::Handle>(static_cast<std::uintptr_t>(handle));
}

HidHandle FromSystem(hidsys::Handle handle) {
  return static_cast<HidHandle>(reinterpret_cast<std::uintptr_t>(handle));
}

// A handle counts as open when it is above 0 read as a signed 32-bit number, which rules out
// both 0 and INVALID_HANDLE_VALUE.
bool CountsAsOpen(hidsys::Handle handle) {
  return static_cast<std::int32_t>(FromSystem(handle)) > 0;
}

struct FreeBlock {
  void operator()(std::uint8_t* block) const { std::free(block); }
};

// Copies the device path of the enumerated interface into `path` (empty when the detail query
// fails). False when the size query reports no size or one too small for the record's fixed part,
// cbSize and the path's NUL (the interface went away meanwhile), or no block of that size can be
// had: there is then no block to fill and the interface is skipped.
bool ReadInterfacePath(hidsys::DevInfo list, hidsys::DeviceInterfaceData& interface_data,
                       std::string& path) {
  const hidsys::Module setup = setup_library.load();
  std::uint32_t required_size = 0;
  if (auto size_query = Entry<hidsys::SetupDiGetDeviceInterfaceDetailAFn>(
          setup, "SetupDiGetDeviceInterfaceDetailA")) {
    size_query(list, &interface_data, nullptr, 0, &required_size, nullptr);
  }
  if (required_size < hidsys::kDetailPathOffset + 1) return false;
  std::unique_ptr<std::uint8_t, FreeBlock> block(
      static_cast<std::uint8_t*>(std::calloc(required_size, 1)));
  if (!block) return false;
  std::memcpy(block.get(), &hidsys::kDetailDataSize, sizeof hidsys::kDetailDataSize);
  std::uint32_t detail_size = 0;
  if (auto detail_query = Entry<hidsys::SetupDiGetDeviceInterfaceDetailAFn>(
          setup, "SetupDiGetDeviceInterfaceDetailA")) {
    detail_query(list, &interface_data, block.get(), required_size, &detail_size, nullptr);
  }
  // Bounded by the block: a path without its NUL ends where the block does.
  const char* text = reinterpret_cast<const char*>(block.get()) + hidsys::kDetailPathOffset;
  path.assign(text, strnlen(text, required_size - hidsys::kDetailPathOffset));
  return true;
}

enum class Walk { kPresent, kOpen };

// The interface walk of HidDevicePresent and HidOpenDevice: on the first interface whose ids
// match, 1 for kPresent and the still open handle for kOpen; otherwise 0.
HidHandle WalkInterfaces(Walk walk, std::uint32_t product_id, std::uint32_t vendor_id,
                         std::uint32_t version) {
  hidsys::Services& system = hidsys::System();
  const bool open = walk == Walk::kOpen;
  hidsys::Guid interface_class{};
  hidsys::DeviceInterfaceData interface_data{};
  interface_data.cbSize = sizeof interface_data;
  hidsys::HiddAttributes attributes{};
  hidsys::SecurityAttributes inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = 1;

  if (auto get_guid = Entry<hidsys::HidD_GetHidGuidFn>(hid_library.load(), "HidD_GetHidGuid")) {
    get_guid(&interface_class);
  }
  hidsys::DevInfo list = system.SetupDiGetClassDevsA(
      &interface_class, nullptr, nullptr, hidsys::kDigcfPresent | hidsys::kDigcfDeviceInterface);
  if (list == hidsys::kInvalidDevInfo || list == nullptr) return 0;
  struct ListOwner {
    hidsys::Services& system;
    hidsys::DevInfo list;
    ~ListOwner() { system.SetupDiDestroyDeviceInfoList(list); }
  } list_owner{system, list};

  std::string path;
  for (std::uint32_t index = 0; index < kMaxInterfaces; ++index) {
    auto enumerate = Entry<hidsys::SetupDiEnumDeviceInterfacesFn>(setup_library.load(),
                                                                  "SetupDiEnumDeviceInterfaces");
    if (enumerate == nullptr ||
        !enumerate(list, nullptr, &interface_class, index, &interface_data)) {
      break;
    }
    if (!ReadInterfacePath(list, interface_data, path)) continue;

    hidsys::Handle handle =
        system.CreateFileA(path.c_str(), open ? hidsys::kGenericRead | hidsys::kGenericWrite : 0,
                           hidsys::kFileShareRead | hidsys::kFileShareWrite,
                           open ? &inheritable : nullptr, hidsys::kOpenExisting, 0, nullptr);
    if (!CountsAsOpen(handle)) continue;

    attributes.Size = hidsys::kHiddAttributesSize;
    auto get_attributes =
        Entry<hidsys::HidD_GetAttributesFn>(hid_library.load(), "HidD_GetAttributes");
    const bool have_attributes = get_attributes != nullptr && get_attributes(handle, &attributes);
    if (!open) system.CloseHandle(handle);

    // Without attributes the record holds zeros or the ids of an interface that did not match;
    // neither may count as a match (a search for ids 0 would otherwise find any such interface).
    const bool matches =
        have_attributes && attributes.ProductID == static_cast<std::uint16_t>(product_id) &&
        attributes.VendorID == static_cast<std::uint16_t>(vendor_id) &&
        (static_cast<std::uint16_t>(version) == kAnyVersion ||
         attributes.VersionNumber == static_cast<std::uint16_t>(version));
    if (matches) return open ? FromSystem(handle) : 1;
    if (open) system.CloseHandle(handle);
  }
  return 0;
}

}  // namespace

std::int32_t HidOpenLibraries() {
  hidsys::Services& system = hidsys::System();
  hid_library.store(system.LoadLibraryA(hidsys::kHidLibrary));
  setup_library.store(system.LoadLibraryA(hidsys::kSetupLibrary));
  return 0;
}

void HidCloseLibraries() {
  hidsys::Services& system = hidsys::System();
  for (auto* library : {&hid_library, &setup_library}) {
    if (hidsys::Module module = library->exchange(nullptr)) system.FreeLibrary(module);
  }
}

hidsys::Module HidLibrary() { return hid_library.load(); }
hidsys::Module SetupLibrary() { return setup_library.load(); }

std::int32_t HidDevicePresent(std::uint32_t product_id, std::uint32_t vendor_id,
                              std::uint32_t version) {
  return WalkInterfaces(Walk::kPresent, product_id, vendor_id, version) != 0 ? 1 : 0;
}

HidHandle HidOpenDevice(std::uint32_t product_id, std::uint32_t vendor_id,
                        std::uint32_t version) {
  return WalkInterfaces(Walk::kOpen, product_id, vendor_id, version);
}

std::int32_t HidClose(HidHandle handle) {
  if (handle == 0) return 0;
  return hidsys::System().CloseHandle(ToSystem(handle));
}

std::int32_t HidDeviceAttached(HidHandle handle) {
  if (handle == 0) return 0;
  auto get_attributes =
      Entry<hidsys::HidD_GetAttributesFn>(hid_library.load(), "HidD_GetAttributes");
  hidsys::HiddAttributes attributes{};
  attributes.Size = hidsys::kHiddAttributesSize;
  return get_attributes != nullptr && get_attributes(ToSystem(handle), &attributes) ? 1 : 0;
}

std::int32_t HidCancel(HidHandle handle) {
  if (handle == 0) return 0;
  return hidsys::System().CancelIoEx(ToSystem(handle), nullptr);
}

std::int32_t HidRead(HidHandle handle, void* buffer, std::int32_t length) {
  if (handle == 0 || buffer == nullptr || length <= 0) return 0;
  std::uint32_t count = 0;
  hidsys::System().ReadFile(ToSystem(handle), buffer, static_cast<std::uint32_t>(length), &count,
                            nullptr);
  return static_cast<std::int32_t>(count);
}

std::int32_t HidWrite(HidHandle handle, const void* buffer, std::int32_t length) {
  if (handle == 0 || buffer == nullptr || length <= 0) return 0;
  std::uint32_t count = 0;
  hidsys::System().WriteFile(ToSystem(handle), buffer, static_cast<std::uint32_t>(length), &count,
                             nullptr);
  return static_cast<std::int32_t>(count);
}

}  // namespace hid
