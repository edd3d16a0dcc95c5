/*
 * Finds and opens the demo boards through the Windows HID and SetupAPI calls reached via
 * hidsys::System(). List enumerates present HID interfaces and opens each path with no access
 * rights to read its vendor, product and version. It keeps those that IsBoard accepts and then
 * tries a read-write open to set each board's access state. Connection owns one read-write handle,
 * which it moves, closes on destruction, and uses to read, write or cancel. Entries in hid.dll and
 * setupapi.dll are looked up by name, and a missing one makes List return fewer or no boards
 * instead of failing.
 */
#include "boards/boards.hpp"

#include <cstring>
#include <utility>

#include "protocol/board.hpp"

namespace boards {
namespace {

// hid.dll and setupapi.dll, loaded from the services in use for as long as they are needed.
struct Libraries {
  // Either member may be null when loading fails, and Entry and the destructor both check for
  // that.
  Libraries()
      : hid(hidsys::System().LoadLibraryA(hidsys::kHidLibrary)),
        setup(hidsys::System().LoadLibraryA(hidsys::kSetupLibrary)) {}
  ~Libraries() {
    for (hidsys::Module module : {hid, setup}) {
      if (module != nullptr) hidsys::System().FreeLibrary(module);
    }
  }
  Libraries(const Libraries&) = delete;
  Libraries& operator=(const Libraries&) = delete;

  hidsys::Module hid;
  hidsys::Module setup;
};

// Returns null for a missing library or a missing export, so each caller tests the result before
// calling it.
template <typename Fn>
Fn Entry(hidsys::Module library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Fn>(hidsys::System().GetProcAddress(library, name));
}

// CreateFileA reports failure as the invalid handle value, and a null handle is treated as
// unopened too.
bool Opened(hidsys::Handle handle) {
  return handle != hidsys::kInvalidHandle && handle != nullptr;
}

std::optional<hidsys::HiddAttributes> Attributes(const Libraries& libraries,
                                                 hidsys::Handle handle) {
  auto get = Entry<hidsys::HidD_GetAttributesFn>(libraries.hid, "HidD_GetAttributes");
  hidsys::HiddAttributes attributes{};
  attributes.Size = hidsys::kHiddAttributesSize;
  if (get == nullptr || !get(handle, &attributes)) return std::nullopt;
  return attributes;
}

// The device path of an enumerated interface; empty when it went away meanwhile.
std::string InterfacePath(const Libraries& libraries, hidsys::DevInfo list,
                          hidsys::DeviceInterfaceData& data) {
  auto detail = Entry<hidsys::SetupDiGetDeviceInterfaceDetailAFn>(
      libraries.setup, "SetupDiGetDeviceInterfaceDetailA");
  if (detail == nullptr) return {};
  std::uint32_t size = 0;
  // This first call only asks for the needed size, and its failure is ignored. A size no larger
  // than the path offset means there is no path.
  detail(list, &data, nullptr, 0, &size, nullptr);
  if (size <= hidsys::kDetailPathOffset) return {};
  // Aligned as the record it holds.
  std::vector<std::uint32_t> block((size + 3) / 4 + 1, 0);
  // The record's own size field goes in the first word before the second call.
  block[0] = hidsys::kDetailDataSize;
  if (!detail(list, &data, block.data(), size, nullptr, nullptr)) return {};
  const char* text = reinterpret_cast<const char*>(block.data()) + hidsys::kDetailPathOffset;
  // strnlen stops at the terminator or at the end of the returned data, so the string never runs
  // past the block.
  return std::string(text, strnlen(text, size - hidsys::kDetailPathOffset));
}

hidsys::Handle OpenReadWrite(const std::string& path) {
  return hidsys::System().CreateFileA(path.c_str(), hidsys::kGenericRead | hidsys::kGenericWrite,
                                      hidsys::kFileShareRead | hidsys::kFileShareWrite, nullptr,
                                      hidsys::kOpenExisting, 0, nullptr);
}

}  // namespace

const char* AccessName(Access access) {
  switch (access) {
    case Access::kReady: return "ready";
    case Access::kNoPermission: return "no permission";
    case Access::kFailed: break;
  }
  return "error";
}

std::vector<Board> List() {
  hidsys::Services& system = hidsys::System();
  const Libraries libraries;
  std::vector<Board> found;
  // The fixed class id is used unless HidD_GetHidGuid is available to supply it.
  hidsys::Guid hid_class = hidsys::kHidInterfaceClass;
  if (auto get_guid = Entry<hidsys::HidD_GetHidGuidFn>(libraries.hid, "HidD_GetHidGuid")) {
    get_guid(&hid_class);
  }
  auto enumerate = Entry<hidsys::SetupDiEnumDeviceInterfacesFn>(libraries.setup,
                                                                "SetupDiEnumDeviceInterfaces");
  const hidsys::DevInfo list = system.SetupDiGetClassDevsA(
      &hid_class, nullptr, nullptr, hidsys::kDigcfPresent | hidsys::kDigcfDeviceInterface);
  // With no enumeration entry or no device list, List returns an empty result, which callers see
  // as no board.
  if (enumerate == nullptr || list == hidsys::kInvalidDevInfo || list == nullptr) return found;

  hidsys::DeviceInterfaceData data{};
  data.cbSize = sizeof data;
  // Enumeration ends when the call fails, which is how SetupAPI signals there are no more items.
  for (std::uint32_t index = 0; enumerate(list, nullptr, &hid_class, index, &data); ++index) {
    std::string path = InterfacePath(libraries, list, data);
    if (path.empty()) continue;
    // A query handle needs no rights to the device, so a board this user may not open is listed.
    const hidsys::Handle query = system.CreateFileA(
        path.c_str(), 0, hidsys::kFileShareRead | hidsys::kFileShareWrite, nullptr,
        hidsys::kOpenExisting, 0, nullptr);
    if (!Opened(query)) continue;
    const auto attributes = Attributes(libraries, query);
    system.CloseHandle(query);
    // Devices whose attributes cannot be read, or whose vendor and product IsBoard rejects, are
    // skipped.
    if (!attributes || !board::IsBoard(attributes->VendorID, attributes->ProductID)) continue;

    Board& board = found.emplace_back();
    board.path = std::move(path);
    board.version = attributes->VersionNumber;
    detail::Describe(board);
    // The test connection is closed at the end of this statement. On failure, Open stores the
    // error and access state in the board.
    if (auto connection = Connection::Open(board.path, &board)) board.access = Access::kReady;
  }
  system.SetupDiDestroyDeviceInfoList(list);
  return found;
}

bool Selector::Matches(const Board& board) const {
  return (path.empty() || board.path == path) && (port.empty() || board.port == port) &&
         (serial.empty() || board.serial == serial);
}

// Copies the matching boards in their listed order, and an empty selector keeps them all.
std::vector<Board> Matching(const std::vector<Board>& boards, const Selector& selector) {
  std::vector<Board> chosen;
  for (const Board& board : boards) {
    if (selector.Matches(board)) chosen.push_back(board);
  }
  return chosen;
}

// On failure with a board given, the system error is stored and access denied is told apart from
// every other failure.
std::optional<Connection> Connection::Open(const std::string& path, Board* failure) {
  const hidsys::Handle handle = OpenReadWrite(path);
  if (Opened(handle)) return Connection(handle);
  if (failure != nullptr) {
    detail::LastError(path, *failure);
    failure->access =
        detail::IsAccessDenied(failure->error) ? Access::kNoPermission : Access::kFailed;
  }
  return std::nullopt;
}

// The moved-from object is left holding the invalid handle, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, hidsys::kInvalidHandle)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before the new one is taken, and a self-move changes nothing.
    if (Opened(handle_)) hidsys::System().CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, hidsys::kInvalidHandle);
  }
  return *this;
}

Connection::~Connection() {
  if (Opened(handle_)) hidsys::System().CloseHandle(handle_);
}

// The handle is opened without overlapped flags, so this read blocks until a report arrives or the
// read fails, as it does after Cancel.
std::optional<std::size_t> Connection::Read(std::span<std::uint8_t> buffer) {
  std::uint32_t count = 0;
  if (!hidsys::System().ReadFile(handle_, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                 &count, nullptr)) {
    return std::nullopt;
  }
  return count;
}

bool Connection::Write(std::span<const std::uint8_t> report, std::string& reason) {
  std::uint32_t count = 0;
  const bool ok = hidsys::System().WriteFile(handle_, report.data(),
                                             static_cast<std::uint32_t>(report.size()), &count,
                                             nullptr) != 0;
  // A write that succeeds but moves fewer bytes than the report counts as a failure.
  if (ok && count == report.size()) return true;
  Board failure;
  // The error is read into a throwaway Board only for its reason text, and an empty reason falls
  // back to a fixed message.
  detail::LastError({}, failure);
  reason = failure.reason.empty() ? "the report was not written whole" : failure.reason;
  return false;
}

void Connection::Cancel() { hidsys::System().CancelIoEx(handle_, nullptr); }

// The attributes of the open handle are queried, and a failure is read as the board being gone;
// both libraries are loaded anew on each call.
bool Connection::Attached() { return Attributes(Libraries(), handle_).has_value(); }

}  // namespace boards
