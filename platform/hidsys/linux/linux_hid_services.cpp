#include "platform/hidsys/linux/linux_hid_services.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hidsys/linux/hidraw_input.hpp"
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
  return SummarizeReportDescriptor(
      std::span(reinterpret_cast<const std::uint8_t*>(descriptor->data()), descriptor->size()));
}

// The ids from the HID device's uevent and the version from its USB device's bcdDevice, read
// below the folder of hidrawN.
std::optional<HiddAttributes> ReadIdentity(int entry_fd) {
  const auto uevent = ReadAttribute(entry_fd, "device/uevent");
  const auto ids = uevent ? ParseHidId(*uevent) : std::nullopt;
  if (!ids) return std::nullopt;
  // The USB device sits two levels above the HID device (past the USB interface); a device on
  // another bus has no bcdDevice there.
  std::uint16_t version = 0;
  if (auto bcd = ReadAttribute(entry_fd, "device/../../bcdDevice")) {
    const auto parsed = ParseHex(TrimEnd(*bcd));
    if (parsed && *parsed <= 0xFFFF) version = static_cast<std::uint16_t>(*parsed);
  }
  return HiddAttributes{kHiddAttributesSize, ids->vendor, ids->product, version};
}

// Runs `read` on the folder `entry`, opened as a path for the call.
template <typename Fn>
auto WithEntry(const std::string& entry, Fn read) -> decltype(read(-1)) {
  const int entry_fd = ::open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (entry_fd < 0) return std::nullopt;
  auto result = read(entry_fd);
  ::close(entry_fd);
  return result;
}

// ---- The process-wide table

// What a handle stands for. A query handle has no node open and answers from what its open saw.
struct OpenFile {
  std::string entry;  // the folder of hidrawN in sysfs: <class>/<the class link's target>
  int entry_fd = -1;  // that folder opened as a path only; -1 for a query handle
  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool numbered_reports = false;
  // A readable handle's reports, from the open on (hidraw_input.hpp).
  std::shared_ptr<InputBuffer> input;

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (input) InputThread::Shared().Forget(fd);
    if (entry_fd >= 0) ::close(entry_fd);
    if (fd >= 0) ::close(fd);
  }

  void Cancel() {
    if (input) input->Cancel();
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

  // Identities of the device folders that query handles were opened on, by folder.
  std::optional<HiddAttributes> Identity(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    auto found = identities_.find(entry);
    if (found == identities_.end()) return std::nullopt;
    return found->second;
  }
  void RememberIdentity(const std::string& entry, const HiddAttributes& identity) {
    constexpr std::size_t kMaxIdentities = 1024;  // folders of devices long gone are let go
    std::lock_guard lock(mutex_);
    if (identities_.size() >= kMaxIdentities) identities_.clear();
    identities_.emplace(entry, identity);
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
  std::unordered_map<std::string, HiddAttributes> identities_;
};

// ---- The by-name entries

void HIDSYS_CALL GetHidGuid(Guid* guid) {
  if (guid != nullptr) *guid = kHidInterfaceClass;
}

// An open node's handle reads its device's folder at each query, so the query fails once the
// device is gone, as the system's does. A query handle answers from the table's record of its
// folder: a device's ids never change, and a device that replaces it under the same node name has
// a folder of another name (the HID device's name ends in a number the kernel never reuses).
Boolean HIDSYS_CALL GetAttributes(Handle device, HiddAttributes* attributes) {
  auto file = Table::Instance().File(device);
  if (!file || attributes == nullptr) return 0;
  std::optional<HiddAttributes> identity;
  if (file->entry_fd >= 0) {
    identity = ReadIdentity(file->entry_fd);
  } else if (!(identity = Table::Instance().Identity(file->entry))) {
    identity = WithEntry(file->entry, ReadIdentity);
    if (identity) Table::Instance().RememberIdentity(file->entry, *identity);
  }
  if (!identity) return 0;
  *attributes = *identity;
  return 1;
}

// A length for the caps: report id byte included, 0 for no report of the kind.
std::uint16_t CapsLength(std::uint32_t report_bytes) {
  return report_bytes == 0 ? 0 : static_cast<std::uint16_t>(std::min(report_bytes + 1, 0xFFFFu));
}

Boolean HIDSYS_CALL GetPreparsedData(Handle device, PreparsedData* data) {
  auto file = Table::Instance().File(device);
  if (!file || data == nullptr) return 0;
  const auto summary = file->entry_fd >= 0 ? ReadReportDescriptor(file->entry_fd)
                                           : WithEntry(file->entry, ReadReportDescriptor);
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

// Copies a report as hidraw gave it into the caller's buffer with its report id first: hidraw
// leaves the id out for a device that does not number its reports, so a 0 goes in front for such
// a device. What does not fit is lost, as with any short buffer. Gives the bytes copied.
std::uint32_t CopyReport(const OpenFile& file, std::span<const std::uint8_t> report,
                         std::uint8_t* out, std::uint32_t length) {
  std::uint32_t at = 0;
  if (!file.numbered_reports) out[at++] = 0;
  const auto count = std::min<std::size_t>(report.size(), length - at);
  std::copy_n(report.begin(), count, out + at);
  return at + static_cast<std::uint32_t>(count);
}

}  // namespace

LinuxHidServices::LinuxHidServices(Roots roots) : roots_(std::move(roots)) {
  InputThread::Shared();  // its thread from the start, so that a process's threads stay put
}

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

// The class folder as a list saw it: the folder, open, and the entries the list found in it. The
// opens that follow the list look the class links up in it: a lookup of one name rather than of a
// whole path.
struct LinuxHidServices::ClassFolder {
  std::shared_ptr<DIR> dir;         // null when the list found no entry
  std::vector<ClassEntry> entries;  // by node number

  std::optional<ClassEntry> Entry(int number) const {
    auto found = std::lower_bound(entries.begin(), entries.end(), ClassEntry{number, 0});
    if (found == entries.end() || found->first != number) return std::nullopt;
    return *found;
  }
};

std::shared_ptr<const LinuxHidServices::ClassFolder> LinuxHidServices::LatestClassFolder() const {
  std::lock_guard lock(class_folder_mutex_);
  return class_folder_;
}

std::string LinuxHidServices::KnownTarget(const ClassEntry& entry) const {
  std::lock_guard lock(class_folder_mutex_);
  auto found = link_targets_.find(entry);
  return found == link_targets_.end() ? std::string() : found->second;
}

void LinuxHidServices::RememberTarget(const ClassEntry& entry, const std::string& target) {
  constexpr std::size_t kMaxTargets = 1024;  // entries of devices long gone are let go
  std::lock_guard lock(class_folder_mutex_);
  if (link_targets_.size() >= kMaxTargets) link_targets_.clear();
  link_targets_.insert_or_assign(entry, target);
}

DevInfo LinuxHidServices::SetupDiGetClassDevsA(const Guid* interface_class,
                                               const char* /*enumerator*/, void* /*parent_window*/,
                                               std::uint32_t flags) {
  auto list = std::make_shared<DeviceList>();
  list->dev_root = roots_.dev;
  // Only HID interfaces exist here; any other class gives an empty list.
  if (interface_class != nullptr && *interface_class == kHidInterfaceClass &&
      (flags & kDigcfDeviceInterface) != 0) {
    // The class folder stays open from one list to the next, each reading it from the start (the
    // presence check lists it 2.5 times a second). A folder in which a list found nothing is let
    // go, so that one made anew (the class gone and registered again) is opened at the next list.
    // Without the class folder there is no hidraw device at all; any other failure fails.
    std::lock_guard listing(listing_mutex_);
    const auto latest = LatestClassFolder();
    std::shared_ptr<DIR> dir = latest ? latest->dir : nullptr;
    if (dir != nullptr) {
      ::rewinddir(dir.get());
    } else if (DIR* opened = ::opendir(roots_.hidraw_class.c_str())) {
      dir.reset(opened, ::closedir);
    } else if (errno != ENOENT) {
      return kInvalidDevInfo;
    }
    if (dir != nullptr) {
      auto folder = std::make_shared<ClassFolder>();
      while (const dirent* entry = ::readdir(dir.get())) {
        if (auto number = NodeNumber(entry->d_name)) {
          list->numbers.push_back(*number);
          folder->entries.emplace_back(*number, entry->d_ino);
        }
      }
      std::sort(folder->entries.begin(), folder->entries.end());
      if (!folder->entries.empty()) folder->dir = std::move(dir);
      std::shared_ptr<const ClassFolder> replaced = std::move(folder);
      std::lock_guard lock(class_folder_mutex_);
      class_folder_.swap(replaced);
    }
    std::sort(list->numbers.begin(), list->numbers.end());
  }
  return Table::Instance().AddList(std::move(list));
}

Bool LinuxHidServices::SetupDiDestroyDeviceInfoList(DevInfo list) {
  return Table::Instance().RemoveList(list) ? 1 : 0;
}

Handle LinuxHidServices::CreateFileA(const char* path, std::uint32_t access,
                                     std::uint32_t /*share_mode*/, SecurityAttributes* /*security*/,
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

  // The class link names the device's folder; a node whose link is gone no longer opens. The link
  // is looked up in the latest list's folder, and by its whole path when that fails (no list
  // yet, or a class folder made anew since).
  const bool query = (access & (kGenericRead | kGenericWrite)) == 0;
  const auto folder = LatestClassFolder();
  const auto entry = folder ? folder->Entry(*number) : std::nullopt;
  std::string target = query && entry ? KnownTarget(*entry) : std::string();
  if (target.empty()) {
    const std::string name = NodeName(*number);
    char link[PATH_MAX];
    ssize_t length = folder && folder->dir
                         ? ::readlinkat(::dirfd(folder->dir.get()), name.c_str(), link, sizeof link)
                         : -1;
    if (length < 0) {
      length = ::readlink((roots_.hidraw_class + "/" + name).c_str(), link, sizeof link);
    }
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) return kInvalidHandle;
    target.assign(link, static_cast<std::size_t>(length));
    if (entry) RememberTarget(*entry, target);
  }
  auto file = std::make_shared<OpenFile>();
  file->entry = target.starts_with('/') ? target : roots_.hidraw_class + "/" + target;
  file->readable = (access & kGenericRead) != 0;
  file->writable = (access & kGenericWrite) != 0;
  if (file->readable || file->writable) {
    file->entry_fd = ::open(file->entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (file->entry_fd < 0) return kInvalidHandle;  // gone since the link was read
    const int mode = file->readable && file->writable ? O_RDWR
                     : file->readable                 ? O_RDONLY
                                                      : O_WRONLY;
    // Non-blocking, so that the input thread never blocks in a read.
    file->fd = ::open(path, mode | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file->fd < 0) return kInvalidHandle;
    // Without a readable descriptor the device is taken not to number its reports, like the
    // simple devices this serves.
    const auto summary = ReadReportDescriptor(file->entry_fd);
    file->numbered_reports = summary && summary->numbered_reports;
  }
  if (file->readable) {
    file->input = std::make_shared<InputBuffer>();
    InputThread::Shared().Watch(file->fd, file->input);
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
  const auto report = file->input->Take();
  if (!report) return 0;
  const std::uint32_t count =
      CopyReport(*file, report->bytes, static_cast<std::uint8_t*>(buffer), length);
  if (bytes_read != nullptr) *bytes_read = count;
  return 1;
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
