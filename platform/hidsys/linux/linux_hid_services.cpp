#include "platform/hidsys/linux/linux_hid_services.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hidsys/linux/report_descriptor.hpp"

namespace hidsys {
namespace {

constexpr std::string_view kNodePrefix = "hidraw";
constexpr std::uint32_t kInterfaceActive = 0x1;  // SPINT_ACTIVE
constexpr std::int32_t kHidpStatusInvalidPreparsedData = static_cast<std::int32_t>(0xC0110001u);
// sysfs attributes are small; a report descriptor is at most 4 KiB.
constexpr std::size_t kMaxAttributeSize = 16 * 1024;

// ---- Text and files

// The N of "hidrawN": digits only, at most 9, no leading zero (which would name another node).
std::optional<int> NodeNumber(std::string_view name) {
  if (!name.starts_with(kNodePrefix)) return std::nullopt;
  name.remove_prefix(kNodePrefix.size());
  if (name.empty() || name.size() > 9 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  unsigned number = 0;  // unsigned, so that a sign is refused
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return static_cast<int>(number);
}

std::string NodeName(int number) { return std::string(kNodePrefix) + std::to_string(number); }

// A hexadecimal number of 1 to 8 digits and nothing else.
std::optional<std::uint32_t> ParseHex(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// An attribute file below the folder `dir_fd`, up to the cap. A sysfs attribute, like a regular
// file, gives all it has to one read, so a short read ends the file without another call.
std::optional<std::string> ReadAttribute(int dir_fd, const char* relative_path) {
  const int fd = ::openat(dir_fd, relative_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string contents;
  char chunk[4096];
  bool failed = false;
  while (contents.size() < kMaxAttributeSize) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    if (n <= 0) break;
    contents.append(chunk, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof chunk) break;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return contents;
}

struct HidIds {
  std::uint16_t vendor;
  std::uint16_t product;
};

// HID_ID=bus:vendor:product, in hex, from a HID device's uevent.
std::optional<HidIds> ParseHidId(std::string_view uevent) {
  constexpr std::string_view kKey = "HID_ID=";
  while (!uevent.empty()) {
    const std::size_t end = std::min(uevent.find('\n'), uevent.size());
    std::string_view line = uevent.substr(0, end);
    uevent.remove_prefix(std::min(end + 1, uevent.size()));
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    const std::size_t first = line.find(':');
    if (first == line.npos) return std::nullopt;
    const std::size_t second = line.find(':', first + 1);
    if (second == line.npos) return std::nullopt;
    const auto bus = ParseHex(line.substr(0, first));
    const auto vendor = ParseHex(line.substr(first + 1, second - first - 1));
    const auto product = ParseHex(line.substr(second + 1));
    if (!bus || !vendor || !product || *vendor > 0xFFFF || *product > 0xFFFF) return std::nullopt;
    return HidIds{static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*product)};
  }
  return std::nullopt;
}

std::optional<ReportDescriptorSummary> ReadReportDescriptor(int entry_fd) {
  auto descriptor = ReadAttribute(entry_fd, "device/report_descriptor");
  if (!descriptor) return std::nullopt;
  return SummarizeReportDescriptor(std::span(
      reinterpret_cast<const std::uint8_t*>(descriptor->data()), descriptor->size()));
}

// ---- The process-wide table

// What a handle stands for. A query handle has no node open.
struct OpenFile {
  int entry_fd = -1;  // the sysfs entry <class>/hidrawN, opened as a path only
  int fd = -1;
  int cancel_fd = -1;  // eventfd, signalled for good by CancelIoEx and CloseHandle
  bool readable = false;
  bool writable = false;
  bool numbered_reports = false;
  std::atomic<bool> cancelled{false};

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (entry_fd >= 0) ::close(entry_fd);
    if (fd >= 0) ::close(fd);
    if (cancel_fd >= 0) ::close(cancel_fd);
  }

  void Cancel() {
    cancelled = true;
    if (cancel_fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(cancel_fd, &one, sizeof one);
    }
  }
};

struct DeviceList {
  std::string dev_root;
  std::vector<int> numbers;  // ascending
};

// Handles, lists and preparsed data by value. The lock is held only to look a value up or to
// add or remove one; the objects are shared, so a read in progress keeps its file open even
// while another thread closes the handle.
class Table {
 public:
  static Table& Instance() {
    static Table& table = *new Table;  // never destroyed: threads left running at exit use it
    return table;
  }

  Handle AddFile(std::shared_ptr<OpenFile> file) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t value = NewValue();
    files_.emplace(value, std::move(file));
    return reinterpret_cast<Handle>(value);
  }
  std::shared_ptr<OpenFile> File(Handle handle) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == files_.end() ? nullptr : found->second;
  }
  std::shared_ptr<OpenFile> RemoveFile(Handle handle) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == files_.end()) return nullptr;
    auto file = std::move(found->second);
    files_.erase(found);
    return file;
  }

  DevInfo AddList(std::shared_ptr<const DeviceList> list) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t value = NewValue();
    lists_.emplace(value, std::move(list));
    return reinterpret_cast<DevInfo>(value);
  }
  std::shared_ptr<const DeviceList> List(DevInfo list) const {
    std::lock_guard lock(mutex_);
    auto found = lists_.find(reinterpret_cast<std::uintptr_t>(list));
    return found == lists_.end() ? nullptr : found->second;
  }
  bool RemoveList(DevInfo list) {
    std::lock_guard lock(mutex_);
    return lists_.erase(reinterpret_cast<std::uintptr_t>(list)) == 1;
  }

  PreparsedData AddCaps(const HidpCaps& caps) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t value = NewValue();
    caps_.emplace(value, caps);
    return reinterpret_cast<PreparsedData>(value);
  }
  std::optional<HidpCaps> Caps(PreparsedData data) const {
    std::lock_guard lock(mutex_);
    auto found = caps_.find(reinterpret_cast<std::uintptr_t>(data));
    if (found == caps_.end()) return std::nullopt;
    return found->second;
  }
  bool RemoveCaps(PreparsedData data) {
    std::lock_guard lock(mutex_);
    return caps_.erase(reinterpret_cast<std::uintptr_t>(data)) == 1;
  }

 private:
  // Multiples of 4 below 2^31, so that every value counts as an open handle (above 0 as a signed
  // 32-bit number); values in use are skipped once the counter wraps. Lock held.
  std::uintptr_t NewValue() {
    constexpr std::uintptr_t kStep = 4;
    constexpr std::uintptr_t kLast = 0x7FFFFFFC;
    for (;;) {
      const std::uintptr_t value = next_;
      next_ = next_ == kLast ? kStep : next_ + kStep;
      if (!files_.contains(value) && !lists_.contains(value) && !caps_.contains(value)) {
        return value;
      }
    }
  }

  mutable std::mutex mutex_;
  std::uintptr_t next_ = 4;
  std::unordered_map<std::uintptr_t, std::shared_ptr<OpenFile>> files_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<const DeviceList>> lists_;
  std::unordered_map<std::uintptr_t, HidpCaps> caps_;
};

// ---- The by-name entries

void HIDSYS_CALL GetHidGuid(Guid* guid) {
  if (guid != nullptr) *guid = kHidInterfaceClass;
}

Boolean HIDSYS_CALL GetAttributes(Handle device, HiddAttributes* attributes) {
  auto file = Table::Instance().File(device);
  if (!file || attributes == nullptr) return 0;
  const auto uevent = ReadAttribute(file->entry_fd, "device/uevent");
  const auto ids = uevent ? ParseHidId(*uevent) : std::nullopt;
  if (!ids) return 0;
  // The USB device sits two levels above the HID device (past the USB interface); a device on
  // another bus has no bcdDevice there.
  std::uint16_t version = 0;
  if (auto bcd = ReadAttribute(file->entry_fd, "device/../../bcdDevice")) {
    const auto parsed = ParseHex(TrimEnd(*bcd));
    if (parsed && *parsed <= 0xFFFF) version = static_cast<std::uint16_t>(*parsed);
  }
  attributes->Size = kHiddAttributesSize;
  attributes->VendorID = ids->vendor;
  attributes->ProductID = ids->product;
  attributes->VersionNumber = version;
  return 1;
}

// A length for the caps: report id byte included, 0 for no report of the kind.
std::uint16_t CapsLength(std::uint32_t report_bytes) {
  return report_bytes == 0 ? 0 : static_cast<std::uint16_t>(std::min(report_bytes + 1, 0xFFFFu));
}

Boolean HIDSYS_CALL GetPreparsedData(Handle device, PreparsedData* data) {
  auto file = Table::Instance().File(device);
  if (!file || data == nullptr) return 0;
  const auto summary = ReadReportDescriptor(file->entry_fd);
  if (!summary) return 0;
  HidpCaps caps{};
  caps.UsagePage = summary->usage_page;
  caps.Usage = summary->usage;
  caps.InputReportByteLength = CapsLength(summary->input_bytes);
  caps.OutputReportByteLength = CapsLength(summary->output_bytes);
  caps.FeatureReportByteLength = CapsLength(summary->feature_bytes);
  *data = Table::Instance().AddCaps(caps);
  return 1;
}

Boolean HIDSYS_CALL FreePreparsedData(PreparsedData data) {
  return Table::Instance().RemoveCaps(data) ? 1 : 0;
}

std::int32_t HIDSYS_CALL GetCaps(PreparsedData data, HidpCaps* caps) {
  const auto found = Table::Instance().Caps(data);
  if (!found || caps == nullptr) return kHidpStatusInvalidPreparsedData;
  *caps = *found;
  return kHidpStatusSuccess;
}

Bool HIDSYS_CALL EnumDeviceInterfaces(DevInfo list, void* /*device_info_data*/,
                                      const Guid* interface_class, std::uint32_t index,
                                      DeviceInterfaceData* interface_data) {
  auto found = Table::Instance().List(list);
  if (!found || interface_class == nullptr || !(*interface_class == kHidInterfaceClass) ||
      interface_data == nullptr || interface_data->cbSize != sizeof(DeviceInterfaceData) ||
      index >= found->numbers.size()) {
    return 0;
  }
  interface_data->InterfaceClassGuid = kHidInterfaceClass;
  interface_data->Flags = kInterfaceActive;
  interface_data->Reserved = std::uintptr_t{index} + 1;  // which entry of the list
  return 1;
}

Bool HIDSYS_CALL GetDeviceInterfaceDetail(DevInfo list, DeviceInterfaceData* interface_data,
                                          void* detail, std::uint32_t detail_size,
                                          std::uint32_t* required_size,
                                          void* /*device_info_data*/) {
  auto found = Table::Instance().List(list);
  if (!found || interface_data == nullptr || interface_data->Reserved == 0 ||
      interface_data->Reserved > found->numbers.size()) {
    return 0;
  }
  const std::string path =
      found->dev_root + "/" + NodeName(found->numbers[interface_data->Reserved - 1]);
  const auto size = static_cast<std::uint32_t>(kDetailPathOffset + path.size() + 1);
  if (required_size != nullptr) *required_size = size;
  if (detail == nullptr || detail_size < size) return 0;
  std::uint32_t cb_size;
  std::memcpy(&cb_size, detail, sizeof cb_size);
  if (cb_size != kDetailDataSize) return 0;
  std::memcpy(static_cast<char*>(detail) + kDetailPathOffset, path.c_str(), path.size() + 1);
  return 1;
}

struct Entry {
  const char* name;
  Proc proc;
};

// The two libraries: a module reference is the address of its table.
const Entry kHidEntries[] = {
    {"HidD_GetHidGuid", reinterpret_cast<Proc>(&GetHidGuid)},
    {"HidD_GetAttributes", reinterpret_cast<Proc>(&GetAttributes)},
    {"HidD_GetPreparsedData", reinterpret_cast<Proc>(&GetPreparsedData)},
    {"HidD_FreePreparsedData", reinterpret_cast<Proc>(&FreePreparsedData)},
    {"HidP_GetCaps", reinterpret_cast<Proc>(&GetCaps)},
};
const Entry kSetupEntries[] = {
    {"SetupDiEnumDeviceInterfaces", reinterpret_cast<Proc>(&EnumDeviceInterfaces)},
    {"SetupDiGetDeviceInterfaceDetailA", reinterpret_cast<Proc>(&GetDeviceInterfaceDetail)},
};

struct Library {
  const char* name;
  std::span<const Entry> entries;
};
const Library kLibraries[] = {{kHidLibrary, kHidEntries}, {kSetupLibrary, kSetupEntries}};

const Library* FindLibrary(Module module) {
  for (const Library& library : kLibraries) {
    if (module == &library) return &library;
  }
  return nullptr;
}

// Waits for the file to be readable or the handle to be cancelled; false when cancelled or the
// wait fails.
bool WaitReadable(const OpenFile& file) {
  pollfd fds[2] = {{file.fd, POLLIN, 0}, {file.cancel_fd, POLLIN, 0}};
  for (;;) {
    if (file.cancelled) return false;
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) return false;
    if (fds[0].revents != 0) return true;  // a report, or an error the read will report
  }
}

}  // namespace

LinuxHidServices::LinuxHidServices(Roots roots) : roots_(std::move(roots)) {}

Module LinuxHidServices::LoadLibraryA(const char* name) {
  if (name == nullptr) return nullptr;
  for (const Library& library : kLibraries) {
    if (strcasecmp(name, library.name) == 0) {
      return const_cast<Library*>(&library);  // a reference, never written through
    }
  }
  return nullptr;
}

Proc LinuxHidServices::GetProcAddress(Module module, const char* name) {
  const Library* library = FindLibrary(module);
  if (library == nullptr || name == nullptr) return nullptr;
  for (const Entry& entry : library->entries) {
    if (std::strcmp(entry.name, name) == 0) return entry.proc;
  }
  return nullptr;
}

Bool LinuxHidServices::FreeLibrary(Module module) { return FindLibrary(module) != nullptr; }

DevInfo LinuxHidServices::SetupDiGetClassDevsA(const Guid* interface_class,
                                               const char* /*enumerator*/,
                                               void* /*parent_window*/, std::uint32_t flags) {
  auto list = std::make_shared<DeviceList>();
  list->dev_root = roots_.dev;
  // Only HID interfaces exist here; any other class gives an empty list.
  if (interface_class != nullptr && *interface_class == kHidInterfaceClass &&
      (flags & kDigcfDeviceInterface) != 0) {
    // Without the class folder there is no hidraw device at all; any other failure fails.
    DIR* dir = ::opendir(roots_.hidraw_class.c_str());
    if (dir == nullptr && errno != ENOENT) return kInvalidDevInfo;
    if (dir != nullptr) {
      while (const dirent* entry = ::readdir(dir)) {
        if (auto number = NodeNumber(entry->d_name)) list->numbers.push_back(*number);
      }
      ::closedir(dir);
    }
    std::sort(list->numbers.begin(), list->numbers.end());
  }
  return Table::Instance().AddList(std::move(list));
}

Bool LinuxHidServices::SetupDiDestroyDeviceInfoList(DevInfo list) {
  return Table::Instance().RemoveList(list) ? 1 : 0;
}

Handle LinuxHidServices::CreateFileA(const char* path, std::uint32_t access,
                                     std::uint32_t /*share_mode*/,
                                     SecurityAttributes* /*security*/,
                                     std::uint32_t /*disposition*/, std::uint32_t /*flags*/,
                                     Handle /*template_file*/) {
  // Only the nodes the detail query hands out: <dev>/hidrawN.
  if (path == nullptr) return kInvalidHandle;
  std::string_view node(path);
  if (!node.starts_with(roots_.dev) || node.size() <= roots_.dev.size() ||
      node[roots_.dev.size()] != '/') {
    return kInvalidHandle;
  }
  node.remove_prefix(roots_.dev.size() + 1);
  const auto number = NodeNumber(node);
  if (!number) return kInvalidHandle;

  auto file = std::make_shared<OpenFile>();
  const std::string entry = roots_.hidraw_class + "/" + NodeName(*number);
  file->entry_fd = ::open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (file->entry_fd < 0) return kInvalidHandle;  // gone since the list was taken
  file->readable = (access & kGenericRead) != 0;
  file->writable = (access & kGenericWrite) != 0;
  if (file->readable || file->writable) {
    const int mode = file->readable && file->writable ? O_RDWR
                     : file->readable                 ? O_RDONLY
                                                      : O_WRONLY;
    // Non-blocking, so that a read never blocks outside the poll() that cancelling wakes.
    file->fd = ::open(path, mode | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file->fd < 0) return kInvalidHandle;
    file->cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (file->cancel_fd < 0) return kInvalidHandle;
    // Without a readable descriptor the device is taken not to number its reports, like the
    // simple devices this serves.
    const auto summary = ReadReportDescriptor(file->entry_fd);
    file->numbered_reports = summary && summary->numbered_reports;
  }
  return Table::Instance().AddFile(std::move(file));
}

Bool LinuxHidServices::CloseHandle(Handle handle) {
  auto file = Table::Instance().RemoveFile(handle);
  if (!file) return 0;
  // A read still waiting on it ends now; its descriptors close when that read lets go.
  file->Cancel();
  return 1;
}

Bool LinuxHidServices::ReadFile(Handle handle, void* buffer, std::uint32_t length,
                                std::uint32_t* bytes_read, void* /*overlapped*/) {
  if (bytes_read != nullptr) *bytes_read = 0;
  auto file = Table::Instance().File(handle);
  if (!file || !file->readable || buffer == nullptr || length == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // hidraw leaves out the report id of a device without numbered reports: read behind the place
  // of the id byte, or into a spare byte when the buffer holds the id byte only (the read still
  // takes the report; what does not fit is lost, as with any short buffer).
  const bool add_id = !file->numbered_reports;
  std::uint8_t spare;
  std::uint8_t* target = !add_id ? out : length > 1 ? out + 1 : &spare;
  const std::size_t room = !add_id ? length : length > 1 ? length - 1 : 1;
  for (;;) {
    if (!WaitReadable(*file)) return 0;
    const ssize_t n = ::read(file->fd, target, room);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return 0;  // EIO once the device is gone; end of file: no report will come
    std::uint32_t count = static_cast<std::uint32_t>(n);
    if (add_id) {
      out[0] = 0;
      count = std::min(count + 1, length);
    }
    if (bytes_read != nullptr) *bytes_read = count;
    return 1;
  }
}

Bool LinuxHidServices::WriteFile(Handle handle, const void* buffer, std::uint32_t length,
                                 std::uint32_t* bytes_written, void* /*overlapped*/) {
  if (bytes_written != nullptr) *bytes_written = 0;
  auto file = Table::Instance().File(handle);
  if (!file || !file->writable || buffer == nullptr) return 0;
  for (;;) {
    const ssize_t n = ::write(file->fd, buffer, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd = {file->fd, POLLOUT, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return 0;
      continue;
    }
    if (n < 0) return 0;  // ENODEV once the device is gone; EINVAL for a length it refuses
    if (bytes_written != nullptr) *bytes_written = static_cast<std::uint32_t>(n);
    return 1;
  }
}

Bool LinuxHidServices::CancelIoEx(Handle handle, void* /*overlapped*/) {
  auto file = Table::Instance().File(handle);
  if (!file) return 0;
  file->Cancel();
  return 1;
}

}  // namespace hidsys
