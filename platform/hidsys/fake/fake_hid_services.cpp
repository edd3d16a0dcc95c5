/*
 * Stands in for hidsys::Services with interfaces, libraries, device lists, preparsed data and file
 * handles kept in memory, and records every call with its arguments as text. Tests build
 * interfaces, inject failures, queue input reports and then inspect calls, writes and what is
 * still open, while the code under test goes through the Services methods. The constructor
 * registers the instance in a global pointer, so the static entries handed out by GetProcAddress
 * can forward to it. Shared state is guarded by mutex_, and changed_ wakes reads blocked in
 * ReadFile. Each handle is tied to the plug generation of its interface, so an unplug leaves it
 * dead even after a replug.
 */
#include "platform/hidsys/fake/fake_hid_services.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <utility>

namespace hidsys {
namespace {

// Vendor and product of the interfaces added by AddOtherDevices.
constexpr std::uint16_t kOtherVendor = 0x1234;
constexpr std::uint16_t kOtherProduct = 0x5678;
// Returned by HidP_GetCaps when the preparsed data is unknown or already freed, or caps is null.
constexpr std::int32_t kHidpStatusInvalidPreparsedData = static_cast<std::int32_t>(0xC0110001u);
constexpr std::uint32_t kInterfaceActive = 0x1;  // SPINT_ACTIVE

// Set by the constructor and cleared by the destructor; Entries::Live reads it on whatever thread
// calls an entry.
std::atomic<FakeHidServices*> live_instance{nullptr};

// Module references: two distinct non-null values.
const Module kHidModule = reinterpret_cast<Module>(std::uintptr_t{0x1000});
// ModuleArg logs these two values by library name, and FreeLibrary accepts no other value.
const Module kSetupModule = reinterpret_cast<Module>(std::uintptr_t{0x2000});

// Handles, lists and preparsed data are plain counter values, and this turns them back into the
// integer keys of their maps.
std::uintptr_t Value(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// Sized for "0x", two digits per byte and the terminator: 19 chars for an 8-byte value. No padding
// is added, so 0x1000 prints as "0x1000".
std::string Hex(std::uintptr_t value) {
  char text[2 + 2 * sizeof value + 1];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(value));
  return text;
}

// Appended piece by piece: GCC 12 at -O3 takes `"\"" + std::string(text)` for an overlapping copy.
std::string Quoted(const char* text) {
  // A null pointer is logged as bare null, so it is told apart from the quoted text "null"; "abc"
  // is logged with its quotes.
  if (text == nullptr) return "null";
  std::string quoted(1, '"');
  quoted.append(text).push_back('"');
  return quoted;
}

// Only nullness is logged, so recorded calls do not depend on addresses.
std::string PointerArg(const void* pointer) { return pointer == nullptr ? "null" : "ptr"; }

std::string ModuleArg(Module module) {
  if (module == kHidModule) return kHidLibrary;
  if (module == kSetupModule) return kSetupLibrary;
  return module == nullptr ? "null" : Hex(Value(module));
}

// 32 hex digits, 4 dashes and 2 braces make 38 chars, which with the terminator fit the 40-byte
// buffer.
std::string GuidArg(const Guid* guid) {
  if (guid == nullptr) return "null";
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                guid->data1, guid->data2, guid->data3, guid->data4[0], guid->data4[1],
                guid->data4[2], guid->data4[3], guid->data4[4], guid->data4[5], guid->data4[6],
                guid->data4[7]);
  return text;
}

// Lists are logged as "list#" followed by their counter value, apart from null and
// kInvalidDevInfo.
std::string ListArg(DevInfo list) {
  if (list == nullptr) return "null";
  if (list == kInvalidDevInfo) return "INVALID";
  return "list#" + std::to_string(Value(list));
}

std::string InterfaceDataArg(const DeviceInterfaceData* data) {
  return data == nullptr ? "null" : "{cbSize=" + std::to_string(data->cbSize) + "}";
}

// The detail buffer is untyped, so its leading cbSize is copied out with memcpy rather than read
// through a cast; a non-null detail must hold at least those 4 bytes.
std::string DetailArg(const void* detail) {
  if (detail == nullptr) return "null";
  std::uint32_t cb_size;
  std::memcpy(&cb_size, detail, sizeof cb_size);
  return "{cbSize=" + std::to_string(cb_size) + "}";
}

std::string SecurityArg(const SecurityAttributes* security) {
  if (security == nullptr) return "null";
  return "{nLength=" + std::to_string(security->nLength) +
         ", lpSecurityDescriptor=" + PointerArg(security->lpSecurityDescriptor) +
         ", bInheritHandle=" + std::to_string(security->bInheritHandle) + "}";
}

// Bytes are logged in hex, space-separated: {0x01, 0xAB} gives "[01 ab]". Each piece needs at most
// a space, two digits and the terminator, hence 4 bytes.
std::string BytesArg(const void* buffer, std::uint32_t length) {
  if (buffer == nullptr) return "null";
  std::string text = "[";
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; i < length; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += byte;
  }
  return text + "]";
}

// Access masks are tested bit by bit, so a mask asking for both read and write passes both checks.
bool CanRead(std::uint32_t access) { return (access & kGenericRead) != 0; }
bool CanWrite(std::uint32_t access) { return (access & kGenericWrite) != 0; }

}  // namespace

// Joins the name and arguments: "CloseHandle" with {"0x10"} gives "CloseHandle(0x10)".
std::string FakeHidServices::Call::ToString() const {
  std::string text = name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) text += (i == 0 ? "" : ", ") + args[i];
  return text + ")";
}

// The by-name entries: each forwards to the live fake.
struct FakeHidServices::Entries {
  // The assert fires only in builds that keep asserts.
  static FakeHidServices& Live() {
    FakeHidServices* fake = live_instance.load();
    assert(fake != nullptr && "a fake entry called after its FakeHidServices was destroyed");
    return *fake;
  }
  // These statics have the HIDSYS_CALL convention, so they can be cast to Proc and called by code
  // that looked them up by name.
  static void HIDSYS_CALL HidD_GetHidGuid(Guid* guid) { Live().HidD_GetHidGuid(guid); }
  static Boolean HIDSYS_CALL HidD_GetAttributes(Handle device, HiddAttributes* attributes) {
    return Live().HidD_GetAttributes(device, attributes);
  }
  static Boolean HIDSYS_CALL HidD_GetPreparsedData(Handle device, PreparsedData* data) {
    return Live().HidD_GetPreparsedData(device, data);
  }
  static Boolean HIDSYS_CALL HidD_FreePreparsedData(PreparsedData data) {
    return Live().HidD_FreePreparsedData(data);
  }
  static std::int32_t HIDSYS_CALL HidP_GetCaps(PreparsedData data, HidpCaps* caps) {
    return Live().HidP_GetCaps(data, caps);
  }
  static Bool HIDSYS_CALL SetupDiEnumDeviceInterfaces(DevInfo list, void* device_info_data,
                                                      const Guid* interface_class,
                                                      std::uint32_t index,
                                                      DeviceInterfaceData* interface_data) {
    return Live().SetupDiEnumDeviceInterfaces(list, device_info_data, interface_class, index,
                                              interface_data);
  }
  static Bool HIDSYS_CALL SetupDiGetDeviceInterfaceDetailA(DevInfo list,
                                                           DeviceInterfaceData* interface_data,
                                                           void* detail, std::uint32_t detail_size,
                                                           std::uint32_t* required_size,
                                                           void* device_info_data) {
    return Live().SetupDiGetDeviceInterfaceDetailA(list, interface_data, detail, detail_size,
                                                   required_size, device_info_data);
  }

  // One entry point, keyed by the module that exports it and its name.
  struct Entry {
    Module library;
    const char* name;
    Proc proc;
  };
  // A name is matched only under its own module: "HidP_GetCaps" asked of kSetupModule gives null.
  static const Entry* Find(Module library, std::string_view name) {
    static const Entry table[] = {
        {kHidModule, "HidD_GetHidGuid", reinterpret_cast<Proc>(&HidD_GetHidGuid)},
        {kHidModule, "HidD_GetAttributes", reinterpret_cast<Proc>(&HidD_GetAttributes)},
        {kHidModule, "HidD_GetPreparsedData", reinterpret_cast<Proc>(&HidD_GetPreparsedData)},
        {kHidModule, "HidD_FreePreparsedData", reinterpret_cast<Proc>(&HidD_FreePreparsedData)},
        {kHidModule, "HidP_GetCaps", reinterpret_cast<Proc>(&HidP_GetCaps)},
        {kSetupModule, "SetupDiEnumDeviceInterfaces",
         reinterpret_cast<Proc>(&SetupDiEnumDeviceInterfaces)},
        {kSetupModule, "SetupDiGetDeviceInterfaceDetailA",
         reinterpret_cast<Proc>(&SetupDiGetDeviceInterfaceDetailA)},
    };
    for (const Entry& entry : table) {
      if (entry.library == library && name == entry.name) return &entry;
    }
    return nullptr;
  }
};

FakeHidServices::FakeHidServices() {
  // The asserted rule of one fake at a time is what lets the static entries reach it through
  // live_instance.
  [[maybe_unused]] FakeHidServices* previous = live_instance.exchange(this);
  assert(previous == nullptr && "only one FakeHidServices may exist at a time");
}

// Entries called from here on fail the assert in Live().
FakeHidServices::~FakeHidServices() { live_instance.store(nullptr); }

// ---- Interfaces

FakeHidServices::InterfaceId FakeHidServices::AddInterface(InterfaceConfig config) {
  std::lock_guard lock(mutex_);
  // Ids are positions in interfaces_, starting at 0; interfaces are never removed, so an id stays
  // valid for the fake's lifetime.
  const auto id = static_cast<InterfaceId>(interfaces_.size());
  // An empty path gets one derived from the id: the third interface becomes "fakehid#2", which is
  // unique as long as no given path repeats it.
  if (config.path.empty()) config.path = "fakehid#" + std::to_string(id);
  Interface device;
  device.config = std::move(config);
  interfaces_.push_back(std::move(device));
  return id;
}

// An interface with 4-byte input and 2-byte output reports, report id included.
FakeHidServices::InterfaceId FakeHidServices::AddBoard(std::uint16_t version_number) {
  return AddInterface({.vendor_id = 0xAAAA,
                       .product_id = 0xEF22,
                       .version_number = version_number,
                       .input_report_length = 4,
                       .output_report_length = 2,
                       .path = {}});
}

// Adds count interfaces with no output report; a count of zero or less adds none.
void FakeHidServices::AddOtherDevices(int count) {
  for (int i = 0; i < count; ++i) {
    AddInterface({.vendor_id = kOtherVendor,
                  .product_id = kOtherProduct,
                  .version_number = 1,
                  .input_report_length = 9,
                  .output_report_length = 0,
                  .path = {}});
  }
}

void FakeHidServices::Unplug(InterfaceId id) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for an unknown id, as in the other setters.
  Interface& device = interfaces_.at(id);
  device.plugged = false;
  // Reports queued on the interface are dropped, but those queued on a handle stay; the notify
  // wakes blocked reads, which then find their handle dead and fail.
  device.input.clear();
  changed_.notify_all();
}

void FakeHidServices::Replug(InterfaceId id) {
  std::lock_guard lock(mutex_);
  Interface& device = interfaces_.at(id);
  // Replugging a plugged interface changes nothing.
  if (device.plugged) return;
  device.plugged = true;
  // The new generation keeps handles opened before the unplug dead, since Alive compares it with
  // the handle's copy.
  ++device.plug_count;
}

std::string FakeHidServices::PathOf(InterfaceId id) const {
  std::lock_guard lock(mutex_);
  return interfaces_.at(id).config.path;
}

// ---- Failures

void FakeHidServices::WithholdLibrary(std::string_view library) {
  std::lock_guard lock(mutex_);
  // Library and entry names share one set, so one name can hide either; LoadLibraryA checks the
  // set for its own spelling of the name, not the caller's.
  withheld_.emplace(library);
}

void FakeHidServices::WithholdEntry(std::string_view entry) {
  std::lock_guard lock(mutex_);
  withheld_.emplace(entry);
}

void FakeHidServices::FailClassList() {
  std::lock_guard lock(mutex_);
  // There is no reset: every later SetupDiGetClassDevsA gives kInvalidDevInfo without creating a
  // list.
  fail_class_list_ = true;
}

void FakeHidServices::EndEnumerationAt(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  // Enumeration fails at this index even when members remain: 2 lets only indices 0 and 1 through.
  enumeration_end_ = index;
}

void FakeHidServices::RefuseOpen(InterfaceId id, Refusal refusal, Handle result) {
  std::lock_guard lock(mutex_);
  // kAll refuses every open; kReadWrite refuses only opens asking for read or write, so an open
  // with zero access still succeeds. A refused open returns `result` and creates no handle.
  interfaces_.at(id).refusal = refusal;
  interfaces_.at(id).refused_result = result;
}

void FakeHidServices::IgnoreCancel(InterfaceId id) {
  std::lock_guard lock(mutex_);
  // CancelIoEx still reports success but no longer marks the handle, so a blocked read keeps
  // waiting.
  interfaces_.at(id).ignores_cancel = true;
}

void FakeHidServices::FailAttributes(InterfaceId id) {
  std::lock_guard lock(mutex_);
  interfaces_.at(id).fail_attributes = true;
}

void FakeHidServices::FailDetail(InterfaceId id) {
  std::lock_guard lock(mutex_);
  interfaces_.at(id).fail_detail = true;
}

void FakeHidServices::ReportRequiredSize(InterfaceId id, std::uint32_t size) {
  std::lock_guard lock(mutex_);
  // Only the size written to required_size changes; whether the detail is filled is still decided
  // by the real size.
  interfaces_.at(id).reported_size = size;
}

void FakeHidServices::FailReads(InterfaceId id, bool fail) {
  std::lock_guard lock(mutex_);
  // Checked once before a read starts to wait, so setting it does not end a read already blocked.
  interfaces_.at(id).fail_reads = fail;
}

// ---- Reports

void FakeHidServices::QueueInput(InterfaceId id, std::vector<std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  // Any read on a live handle of the interface may take this report.
  interfaces_.at(id).input.push_back(std::move(report));
  changed_.notify_all();
}

void FakeHidServices::QueueInput(Handle handle, std::vector<std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  // A report for an unknown handle is dropped; reads on this handle take their own reports before
  // the interface's.
  if (auto open = FindHandle(handle)) open->input.push_back(std::move(report));
  changed_.notify_all();
}

std::vector<FakeHidServices::Write> FakeHidServices::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

bool FakeHidServices::WaitForBlockedReads(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Lets a test learn that reads have reached their wait before it queues input or stops a reader;
  // false when fewer than count are blocked after the timeout.
  return changed_.wait_for(lock, timeout, [&] { return blocked_reads_ >= count; });
}

// ---- Calls and leaks

std::vector<FakeHidServices::Call> FakeHidServices::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeHidServices::CallNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const Call& call : calls_) names.push_back(call.name);
  return names;
}

int FakeHidServices::CountCalls(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.name == name; }));
}

void FakeHidServices::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeHidServices::SetCallHook(std::function<void(const Call&)> hook) {
  std::lock_guard lock(mutex_);
  // The hook runs on the calling thread, after the call is recorded and outside the lock.
  hook_ = std::move(hook);
}

std::vector<Handle> FakeHidServices::OpenHandles() const {
  std::lock_guard lock(mutex_);
  std::vector<Handle> open;
  // A closed handle is erased from handles_ at once, so only handles not yet closed are listed.
  for (const auto& [value, handle] : handles_) open.push_back(reinterpret_cast<Handle>(value));
  return open;
}

std::optional<FakeHidServices::InterfaceId> FakeHidServices::InterfaceOf(Handle handle) const {
  std::lock_guard lock(mutex_);
  if (auto open = FindHandle(handle)) return open->interface_id;
  return std::nullopt;
}

std::uint32_t FakeHidServices::AccessOf(Handle handle) const {
  std::lock_guard lock(mutex_);
  auto open = FindHandle(handle);
  return open ? open->access : 0;
}

int FakeHidServices::OpenLists() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(lists_.size());
}

int FakeHidServices::OpenPreparsedData() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(preparsed_.size());
}

int FakeHidServices::LoadedLibraries() const {
  std::lock_guard lock(mutex_);
  // Successful loads minus successful frees.
  return loaded_libraries_;
}

void FakeHidServices::Record(std::string name, std::vector<std::string> args) {
  std::function<void(const Call&)> hook;
  Call call{std::move(name), std::move(args)};
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock and run after its release, so a hook may call back into
    // the fake.
    calls_.push_back(call);
    hook = hook_;
  }
  if (hook) hook(call);
}

std::shared_ptr<FakeHidServices::OpenHandle> FakeHidServices::FindHandle(Handle handle) const {
  // Callers hold mutex_. The shared_ptr lets a read blocked on a handle keep its OpenHandle after
  // CloseHandle has erased it, and see it closed.
  auto found = handles_.find(Value(handle));
  return found == handles_.end() ? nullptr : found->second;
}

bool FakeHidServices::Alive(const OpenHandle& handle) const {
  const Interface& device = interfaces_[handle.interface_id];
  // Handle opened at plug_count 0, then Unplug and Replug: plug_count becomes 1 and the handle
  // stays dead.
  return !handle.closed && device.plugged && device.plug_count == handle.plug_count;
}

const FakeHidServices::List* FakeHidServices::FindList(DevInfo list) const {
  auto found = lists_.find(Value(list));
  return found == lists_.end() ? nullptr : &found->second;
}

// ---- Libraries

Module FakeHidServices::LoadLibraryA(const char* name) {
  // Recorded before the null check, so failing calls appear in the log too.
  Record("LoadLibraryA", {Quoted(name)});
  if (name == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  const std::pair<Module, const char*> libraries[] = {{kHidModule, kHidLibrary},
                                                      {kSetupModule, kSetupLibrary}};
  for (const auto& [module, library] : libraries) {
    // The name is compared without regard to case, and each success adds one to loaded_libraries_.
    if (strcasecmp(name, library) == 0 && !withheld_.contains(library)) {
      ++loaded_libraries_;
      return module;
    }
  }
  return nullptr;
}

Proc FakeHidServices::GetProcAddress(Module library, const char* entry) {
  Record("GetProcAddress", {ModuleArg(library), Quoted(entry)});
  if (entry == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  const Entries::Entry* found = Entries::Find(library, entry);
  // An entry is withheld by its own name, apart from whether its library is.
  return found == nullptr || withheld_.contains(entry) ? nullptr : found->proc;
}

Bool FakeHidServices::FreeLibrary(Module library) {
  Record("FreeLibrary", {ModuleArg(library)});
  // An unknown module fails without touching the load count.
  if (library != kHidModule && library != kSetupModule) return 0;
  std::lock_guard lock(mutex_);
  --loaded_libraries_;
  return 1;
}

// ---- Lists

void FakeHidServices::HidD_GetHidGuid(Guid* guid) {
  Record("HidD_GetHidGuid", {PointerArg(guid)});
  if (guid != nullptr) *guid = kHidInterfaceClass;
}

DevInfo FakeHidServices::SetupDiGetClassDevsA(const Guid* interface_class, const char* enumerator,
                                              void* parent_window, std::uint32_t flags) {
  Record("SetupDiGetClassDevsA",
         {GuidArg(interface_class), Quoted(enumerator), PointerArg(parent_window), Hex(flags)});
  std::lock_guard lock(mutex_);
  // The failure comes after the call is recorded, so it still shows in Calls().
  if (fail_class_list_) return kInvalidDevInfo;
  // Only a request for the HID interface class with the device-interface flag gives members; any
  // other request gives an empty list that is still open and must be destroyed.
  List list{interface_class != nullptr && *interface_class == kHidInterfaceClass &&
                (flags & kDigcfDeviceInterface) != 0,
            {}};
  if (list.hid_class) {
    // The list is a snapshot of the plugged interfaces: later unplugs, replugs or additions do not
    // change it.
    for (std::size_t id = 0; id < interfaces_.size(); ++id) {
      if (interfaces_[id].plugged) list.members.push_back(static_cast<InterfaceId>(id));
    }
  }
  const std::uintptr_t value = next_list_++;
  lists_.emplace(value, std::move(list));
  return reinterpret_cast<DevInfo>(value);
}

Bool FakeHidServices::SetupDiDestroyDeviceInfoList(DevInfo list) {
  Record("SetupDiDestroyDeviceInfoList", {ListArg(list)});
  std::lock_guard lock(mutex_);
  // Destroying the same list twice fails the second time.
  return lists_.erase(Value(list)) == 1 ? 1 : 0;
}

Bool FakeHidServices::SetupDiEnumDeviceInterfaces(DevInfo list, void* device_info_data,
                                                  const Guid* interface_class,
                                                  std::uint32_t index,
                                                  DeviceInterfaceData* interface_data) {
  Record("SetupDiEnumDeviceInterfaces",
         {ListArg(list), PointerArg(device_info_data), GuidArg(interface_class),
          std::to_string(index), InterfaceDataArg(interface_data)});
  std::lock_guard lock(mutex_);
  const List* found = FindList(list);
  // A class other than the HID one, or a cbSize not equal to the struct size, makes every index
  // fail.
  if (found == nullptr || interface_class == nullptr || !(*interface_class == kHidInterfaceClass) ||
      interface_data == nullptr || interface_data->cbSize != sizeof(DeviceInterfaceData) ||
      index >= found->members.size() || (enumeration_end_ && index >= *enumeration_end_)) {
    return 0;
  }
  interface_data->InterfaceClassGuid = kHidInterfaceClass;
  interface_data->Flags = kInterfaceActive;
  // Reserved carries the member's id plus one, e.g. 4 for interface 3, and
  // GetDeviceInterfaceDetailA takes the one off again.
  interface_data->Reserved = static_cast<std::uintptr_t>(found->members[index]) + 1;
  return 1;
}

Bool FakeHidServices::SetupDiGetDeviceInterfaceDetailA(DevInfo list,
                                                       DeviceInterfaceData* interface_data,
                                                       void* detail, std::uint32_t detail_size,
                                                       std::uint32_t* required_size,
                                                       void* device_info_data) {
  Record("SetupDiGetDeviceInterfaceDetailA",
         {ListArg(list), InterfaceDataArg(interface_data), DetailArg(detail),
          std::to_string(detail_size), PointerArg(required_size), PointerArg(device_info_data)});
  std::lock_guard lock(mutex_);
  const List* found = FindList(list);
  if (found == nullptr || interface_data == nullptr) return 0;
  const auto id = static_cast<InterfaceId>(interface_data->Reserved) - 1;
  // The id must be a member of this very list, so interface data filled from another list is
  // refused.
  if (std::find(found->members.begin(), found->members.end(), id) == found->members.end()) {
    return 0;
  }
  const Interface& device = interfaces_[id];
  // Path offset plus path plus terminator: "fakehid#0" (9 chars) needs kDetailPathOffset + 10.
  const auto size = static_cast<std::uint32_t>(kDetailPathOffset + device.config.path.size() + 1);
  // Written before the other checks, so the usual first call with a null detail learns the size it
  // has to supply.
  if (required_size != nullptr) *required_size = device.reported_size.value_or(size);
  if (detail == nullptr || device.fail_detail || detail_size < size) return 0;
  std::uint32_t cb_size;
  std::memcpy(&cb_size, detail, sizeof cb_size);
  // A buffer of the right size but with a wrong cbSize is refused, as the checks above leave the
  // path unwritten.
  if (cb_size != kDetailDataSize) return 0;
  std::memcpy(static_cast<char*>(detail) + kDetailPathOffset, device.config.path.c_str(),
              device.config.path.size() + 1);
  return 1;
}

// ---- Attributes

Boolean FakeHidServices::HidD_GetAttributes(Handle device, HiddAttributes* attributes) {
  Record("HidD_GetAttributes",
         {Hex(Value(device)),
          attributes == nullptr ? "null" : "{Size=" + std::to_string(attributes->Size) + "}"});
  std::lock_guard lock(mutex_);
  auto open = FindHandle(device);
  // Attributes come from the interface's configuration, and only through a live handle.
  if (!open || !Alive(*open) || attributes == nullptr) return 0;
  const Interface& found = interfaces_[open->interface_id];
  if (found.fail_attributes) return 0;
  attributes->Size = kHiddAttributesSize;
  attributes->VendorID = found.config.vendor_id;
  attributes->ProductID = found.config.product_id;
  attributes->VersionNumber = found.config.version_number;
  return 1;
}

Boolean FakeHidServices::HidD_GetPreparsedData(Handle device, PreparsedData* data) {
  Record("HidD_GetPreparsedData", {Hex(Value(device)), PointerArg(data)});
  std::lock_guard lock(mutex_);
  auto open = FindHandle(device);
  if (!open || !Alive(*open) || data == nullptr) return 0;
  // Each call makes new preparsed data that must be freed; OpenPreparsedData counts those not
  // freed yet.
  const std::uintptr_t value = next_preparsed_++;
  preparsed_.emplace(value, open->interface_id);
  *data = reinterpret_cast<PreparsedData>(value);
  return 1;
}

Boolean FakeHidServices::HidD_FreePreparsedData(PreparsedData data) {
  Record("HidD_FreePreparsedData", {"preparsed#" + std::to_string(Value(data))});
  std::lock_guard lock(mutex_);
  return preparsed_.erase(Value(data)) == 1 ? 1 : 0;
}

std::int32_t FakeHidServices::HidP_GetCaps(PreparsedData data, HidpCaps* caps) {
  Record("HidP_GetCaps", {"preparsed#" + std::to_string(Value(data)), PointerArg(caps)});
  std::lock_guard lock(mutex_);
  auto found = preparsed_.find(Value(data));
  // Only the preparsed data is checked, not the handle it came from, so caps can still be read
  // after an unplug.
  if (found == preparsed_.end() || caps == nullptr) return kHidpStatusInvalidPreparsedData;
  const InterfaceConfig& config = interfaces_[found->second].config;
  *caps = HidpCaps{};
  caps->UsagePage = 0xFF00;
  caps->Usage = 0x01;
  caps->InputReportByteLength = config.input_report_length;
  caps->OutputReportByteLength = config.output_report_length;
  return kHidpStatusSuccess;
}

// ---- Files

Handle FakeHidServices::CreateFileA(const char* path, std::uint32_t access,
                                    std::uint32_t share_mode, SecurityAttributes* security,
                                    std::uint32_t disposition, std::uint32_t flags,
                                    Handle template_file) {
  Record("CreateFileA", {Quoted(path), Hex(access), Hex(share_mode), SecurityArg(security),
                         Hex(disposition), Hex(flags), PointerArg(template_file)});
  // Failure is only returned here; the call was logged above all the same.
  if (path == nullptr) return kInvalidHandle;
  std::lock_guard lock(mutex_);
  // The first plugged interface whose path equals the given one exactly, case included.
  auto device = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const Interface& i) {
    return i.plugged && i.config.path == path;
  });
  if (device == interfaces_.end()) return kInvalidHandle;
  if (device->refusal == Refusal::kAll ||
      (device->refusal == Refusal::kReadWrite && (CanRead(access) || CanWrite(access)))) {
    return device->refused_result;
  }
  // Handle values step by 4 from next_handle_, so none is ever handed out twice.
  const std::uintptr_t value = next_handle_;
  next_handle_ += 4;
  auto open = std::make_shared<OpenHandle>();
  open->interface_id = static_cast<InterfaceId>(device - interfaces_.begin());
  open->access = access;
  open->plug_count = device->plug_count;
  handles_.emplace(value, std::move(open));
  return reinterpret_cast<Handle>(value);
}

Bool FakeHidServices::CloseHandle(Handle handle) {
  Record("CloseHandle", {Hex(Value(handle))});
  std::lock_guard lock(mutex_);
  auto found = handles_.find(Value(handle));
  if (found == handles_.end()) return 0;
  // Marked closed before it is erased, so a read blocked on it that still holds the OpenHandle
  // wakes and fails.
  found->second->closed = true;
  handles_.erase(found);
  changed_.notify_all();
  return 1;
}

Bool FakeHidServices::ReadFile(Handle handle, void* buffer, std::uint32_t length,
                               std::uint32_t* bytes_read, void* overlapped) {
  Record("ReadFile", {Hex(Value(handle)), PointerArg(buffer), std::to_string(length),
                      PointerArg(bytes_read), PointerArg(overlapped)});
  // bytes_read is zeroed first, so every failing read also reports 0 bytes.
  if (bytes_read != nullptr) *bytes_read = 0;
  std::unique_lock lock(mutex_);
  auto open = FindHandle(handle);
  if (!open || !CanRead(open->access) || buffer == nullptr) return 0;
  if (interfaces_[open->interface_id].fail_reads) return 0;
  // Interfaces may be added while the read waits, so the interface is looked up afresh.
  auto device_input = [&]() -> auto& { return interfaces_[open->interface_id].input; };
  // Counted while waiting, for WaitForBlockedReads, and the notify wakes a test waiting there.
  ++blocked_reads_;
  changed_.notify_all();
  changed_.wait(lock, [&] {
    return open->cancelled || !Alive(*open) || !open->input.empty() || !device_input().empty();
  });
  --blocked_reads_;
  // A cancel is never undone, so once cancelled every later read on the handle fails at once.
  if (open->cancelled || !Alive(*open)) return 0;
  // Reports queued on the handle are taken before those queued on the interface.
  auto& queue = open->input.empty() ? device_input() : open->input;
  const std::vector<std::uint8_t> report = std::move(queue.front());
  queue.pop_front();
  // A report longer than the buffer is cut: 9 bytes read into 4 give 4, and the rest is lost.
  const auto count = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(report.size()));
  std::copy_n(report.begin(), count, static_cast<std::uint8_t*>(buffer));
  if (bytes_read != nullptr) *bytes_read = count;
  return 1;
}

Bool FakeHidServices::WriteFile(Handle handle, const void* buffer, std::uint32_t length,
                                std::uint32_t* bytes_written, void* overlapped) {
  Record("WriteFile", {Hex(Value(handle)), BytesArg(buffer, length), std::to_string(length),
                       PointerArg(bytes_written), PointerArg(overlapped)});
  if (bytes_written != nullptr) *bytes_written = 0;
  std::lock_guard lock(mutex_);
  auto open = FindHandle(handle);
  // Writes need write access, a live handle and at least one byte.
  if (!open || !CanWrite(open->access) || !Alive(*open) || buffer == nullptr || length == 0) {
    return 0;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // Writes are kept with their interface and handle, so tests can tell which open made each one.
  writes_.push_back(Write{open->interface_id, handle, {bytes, bytes + length}});
  if (bytes_written != nullptr) *bytes_written = length;
  return 1;
}

Bool FakeHidServices::CancelIoEx(Handle handle, void* overlapped) {
  Record("CancelIoEx", {Hex(Value(handle)), PointerArg(overlapped)});
  std::lock_guard lock(mutex_);
  auto open = FindHandle(handle);
  if (!open) return 0;
  // The notify wakes a read blocked on this handle, which then fails as the handle is marked
  // cancelled.
  if (!interfaces_[open->interface_id].ignores_cancel) open->cancelled = true;
  changed_.notify_all();
  return 1;
}

}  // namespace hidsys
