#include "platform/hidsys/linux/linux_hid_services.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hidsys/linux/input_ring.hpp"
#include "platform/hidsys/linux/report_descriptor.hpp"

namespace hidsys {
namespace {

constexpr std::string_view kNodePrefix = "hidraw";
constexpr std::uint32_t kInterfaceActive = 0x1;  // SPINT_ACTIVE
constexpr std::int32_t kHidpStatusInvalidPreparsedData = static_cast<std::int32_t>(0xC0110001u);
// sysfs attributes are small; a report descriptor is at most 4 KiB.
constexpr std::size_t kMaxAttributeSize = 16 * 1024;
// The largest report hidraw hands over (HID_MAX_BUFFER_SIZE).
constexpr std::size_t kMaxReportSize = 16 * 1024;
// The input pump leaves a node alone this long after its reader left it, and, when reports come
// again within this long of its last move, this long after that move: so neither a reader that
// keeps up nor a flood wakes it more than about 50 times a second. hidraw's own queue of 64
// reports per handle holds what comes meanwhile (at 1,000 reports a second, 20).
constexpr std::chrono::milliseconds kPumpInterval{20};
// Queued reports moved in one go: well past what hidraw queues, so that a device that sends
// faster than they can be read cannot hold the mover in its loop.
constexpr int kMaxMovedAtOnce = 4 * 64;

using Clock = std::chrono::steady_clock;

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

class InputPump;

// What a handle stands for. A query handle has no node open and answers from what its open saw.
struct OpenFile {
  std::string entry;  // the folder of hidrawN in sysfs: <class>/<the class link's target>
  int entry_fd = -1;  // that folder opened as a path only; -1 for a query handle
  int fd = -1;
  int cancel_fd = -1;  // eventfd, signalled for good by CancelIoEx and CloseHandle
  bool readable = false;
  bool writable = false;
  bool numbered_reports = false;
  std::atomic<bool> cancelled{false};

  // The input of a readable handle (see "Input" below). Guarded by its mutex, which is never
  // held across a blocking call.
  struct Input {
    explicit Input(Clock::duration stale_after) : ring(Clock::now(), stale_after) {}

    std::mutex mutex;
    InputRing ring;
    std::vector<std::uint8_t> scratch;  // one report being read
    bool read_before = false;
    int readers = 0;             // ReadFile calls under way
    std::uint64_t pump_key = 0;  // the input pump's key for the node, watched from the first read
    bool armed = false;          // the pump wakes when the node becomes readable
    bool look_due = false;       // the pump will look at the node at a time it has set
    bool ended = false;          // the node said that no report will come (device gone)
    Clock::time_point left_at{};     // when the last ReadFile returned
    Clock::time_point last_moved{};  // when the pump last moved reports

    // A ReadFile returned within kPumpInterval.
    bool LeftLately(Clock::time_point now) const { return now < left_at + kPumpInterval; }
  } input;

  explicit OpenFile(Clock::duration stale_after) : input(stale_after) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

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

// ---- Input
//
// hidraw queues 64 reports per open node and drops new ones while that queue is full, so a reader
// that pauses between reads (Pyrola reads one report every 100 ms) falls seconds behind a device
// that sends fast. So every readable handle has a ring of its own (input_ring.hpp says which
// report a read gets from it, and why), and from its first read on, one thread of the process (the
// input pump) moves the node's reports into the ring once no ReadFile has been at the handle for
// kPumpInterval. ReadFile moves in what the node has queued and hands out the ring's choice, or,
// with the ring empty, waits on the node itself.
//
// The pump watches each node with epoll, one-shot, and keeps a time at which it looks at a node
// again. A ReadFile that returns asks for such a look kPumpInterval later unless one is due, and
// then makes no system call for the pump: a reader that keeps up costs the pump a look every
// kPumpInterval, not a call per report. The look finds the reader back (while it reads often, the
// pump looks again later; otherwise the reader's next return asks anew), or moves what the node
// queued and arms the node, so that the next report wakes the pump. ReadFile disarms the node
// while it waits on it, so that a report wakes the reader only. When reports come again within
// kPumpInterval of its last move, the pump leaves the node alone for kPumpInterval and moves what
// it queued meanwhile when that time is up; it arms the node only once it finds its queue empty.
// So a node is armed only with its queue empty, and a report the pump or a reader is woken for
// has just come (or, found by a reader back within kPumpInterval, waited at most that long),
// while one taken off a node nobody watched may have waited since the queue was last found
// empty: the ring counts each from that moment.

// Reads up to `limit` of the node's queued reports into the ring; `watched`: someone waited on
// the node since its queue was last found empty. Gives the number of reports moved. Input mutex
// held.
int MoveQueuedReports(OpenFile& file, bool watched, int limit = kMaxMovedAtOnce) {
  OpenFile::Input& input = file.input;
  const auto now = Clock::now();
  int moved = 0;
  while (moved < limit && !input.ended) {
    const ssize_t n = ::read(file.fd, input.scratch.data(), input.scratch.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      input.ring.Drained(now);
      break;
    }
    if (n <= 0) {
      input.ended = true;  // EIO once the device is gone; end of file: no report will come
      break;
    }
    input.ring.Add(std::span(input.scratch).first(static_cast<std::size_t>(n)), watched, now);
    ++moved;
  }
  return moved;
}

class InputPump {
 public:
  // Started on first use and never stopped: it only ever waits while nothing needs it.
  static InputPump& Instance() {
    static InputPump& pump = *new InputPump;
    return pump;
  }

  // Starts watching a readable handle's node, disarmed; gives the key (0 when the node cannot be
  // watched, as a regular file cannot). Input mutex held.
  std::uint64_t Watch(const std::shared_ptr<OpenFile>& file) {
    if (epoll_fd_ < 0) return 0;
    std::lock_guard lock(mutex_);
    const std::uint64_t key = next_key_++;
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, file->fd, &event) != 0) return 0;
    files_.emplace(key, file);
    return key;
  }
  // Stops watching; the node is about to be closed. Neither lock held.
  void Forget(std::uint64_t key, int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mutex_);
    files_.erase(key);
  }

  // Arms or disarms the node of a watched handle. Input mutex held. Disarmed, the node can still
  // report a hang-up once, which finds the handle being read and is passed over.
  void Arm(OpenFile& file, bool armed) {
    if (file.input.pump_key == 0 || file.input.armed == armed) return;
    epoll_event event{};
    event.events = (armed ? std::uint32_t{EPOLLIN} : 0u) | EPOLLONESHOT;
    event.data.u64 = file.input.pump_key;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, file.fd, &event) == 0) file.input.armed = armed;
  }

  // A reader has left the node of a watched handle: the pump looks at it kPumpInterval later,
  // unless a look is due already. Input mutex held.
  void LookLater(OpenFile& file, Clock::time_point now) {
    OpenFile::Input& input = file.input;
    if (input.pump_key == 0 || input.look_due) return;
    input.look_due = true;
    std::lock_guard lock(mutex_);
    looks_asked_.emplace_back(input.pump_key, now + kPumpInterval);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(asked_fd_, &one, sizeof one);
  }

 private:
  // The epoll key of asked_fd_; the nodes' keys count from 1.
  static constexpr std::uint64_t kAskedKey = 0;

  InputPump()
      : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
        asked_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kAskedKey;
    if (epoll_fd_ < 0 || asked_fd_ < 0 ||
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, asked_fd_, &event) != 0) {
      if (epoll_fd_ >= 0) ::close(epoll_fd_);
      epoll_fd_ = -1;
      return;
    }
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "hid-input");
      Run();
    }).detach();
  }

  std::shared_ptr<OpenFile> Find(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(key);
    return found == files_.end() ? nullptr : found->second.lock();
  }

  [[noreturn]] void Run() {
    // The nodes the pump looks at again, with the time of the look; this thread's own.
    std::map<std::uint64_t, Clock::time_point> looks;
    epoll_event events[16];
    for (;;) {
      int timeout_ms = -1;
      if (!looks.empty()) {
        const auto next = std::min_element(looks.begin(), looks.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                          })->second;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        timeout_ms = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
      }
      const int ready = ::epoll_wait(epoll_fd_, events, std::size(events), timeout_ms);
      const auto now = Clock::now();
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == kAskedKey) {
          TakeAskedLooks(looks);
        } else if (auto file = Find(key)) {
          if (auto look_at = Serve(*file, now, true)) looks[key] = *look_at;
        }
      }
      for (auto it = looks.begin(); it != looks.end();) {
        std::optional<Clock::time_point> look_at = it->second;
        if (it->second <= now) {
          auto file = Find(it->first);
          look_at = file ? Serve(*file, now, false) : std::nullopt;
        }
        if (look_at) {
          (it++)->second = *look_at;
        } else {
          it = looks.erase(it);
        }
      }
    }
  }

  void TakeAskedLooks(std::map<std::uint64_t, Clock::time_point>& looks) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = ::read(asked_fd_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    for (const auto& [key, at] : looks_asked_) {
      auto [look, added] = looks.emplace(key, at);
      if (!added) look->second = std::min(look->second, at);
    }
    looks_asked_.clear();
  }

  // The node woke the pump (`woken`), or a look at it is due: unless its reader is at it or was
  // there within kPumpInterval, moves its reports into the ring, then arms it again, or gives the
  // time of the next look while reports keep coming. Gives the time of the next look, if any.
  std::optional<Clock::time_point> Serve(OpenFile& file, Clock::time_point now, bool woken) {
    std::lock_guard lock(file.input.mutex);
    OpenFile::Input& input = file.input;
    if (woken) input.armed = false;  // one-shot: the event disarmed it
    const std::optional<Clock::time_point> look_at = [&]() -> std::optional<Clock::time_point> {
      // A node that ended, or a cancelled handle, is read no more.
      if (input.ended || file.cancelled) return std::nullopt;
      // A reader at the node: while it reads often, look again later; otherwise its return asks.
      const bool left_lately = input.LeftLately(now);
      if (input.readers > 0) return left_lately ? std::optional(now + kPumpInterval) : std::nullopt;
      if (left_lately) return input.left_at + kPumpInterval;
      // Woken, the pump had been waiting on the node since it last found the queue empty.
      const int moved = MoveQueuedReports(file, woken);
      if (input.ended) return std::nullopt;
      const bool flooding = moved > 0 && (!woken || now < input.last_moved + kPumpInterval);
      if (moved > 0) input.last_moved = now;
      if (flooding) return now + kPumpInterval;
      Arm(file, true);
      return std::nullopt;
    }();
    input.look_due = look_at.has_value();
    return look_at;
  }

  int epoll_fd_;
  const int asked_fd_;
  std::mutex mutex_;  // guards the three below
  std::uint64_t next_key_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<OpenFile>> files_;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> looks_asked_;
};

OpenFile::~OpenFile() {
  if (input.pump_key != 0) InputPump::Instance().Forget(input.pump_key, fd);
  if (entry_fd >= 0) ::close(entry_fd);
  if (fd >= 0) ::close(fd);
  if (cancel_fd >= 0) ::close(cancel_fd);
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

LinuxHidServices::LinuxHidServices(Roots roots, std::chrono::milliseconds stale_after)
    : roots_(std::move(roots)), stale_after_(stale_after) {
  InputPump::Instance();  // its thread from the start, so that a process's threads stay put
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
  auto file = std::make_shared<OpenFile>(stale_after_);
  file->entry = target.starts_with('/') ? target : roots_.hidraw_class + "/" + target;
  file->readable = (access & kGenericRead) != 0;
  file->writable = (access & kGenericWrite) != 0;
  if (file->readable || file->writable) {
    file->entry_fd = ::open(file->entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (file->entry_fd < 0) return kInvalidHandle;  // gone since the link was read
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
  OpenFile::Input& input = file->input;
  InputPump& pump = InputPump::Instance();

  std::unique_lock lock(input.mutex);
  if (!input.read_before) {
    // The first read: from its return on, the pump keeps the ring filled between reads.
    input.read_before = true;
    input.scratch.resize(kMaxReportSize);
    input.pump_key = pump.Watch(file);
  }
  // Armed, the pump was waiting on the node since its queue was last found empty. A reader back
  // within kPumpInterval counts as having watched it all along: what it finds waited no longer
  // than that, and a reader that keeps up is spared a read that finds the queue empty.
  const bool watched = input.armed || input.LeftLately(Clock::now());
  ++input.readers;
  pump.Arm(*file, false);
  struct Leave {
    OpenFile& file;
    InputPump& pump;
    ~Leave() {
      OpenFile::Input& input = file.input;
      input.left_at = Clock::now();
      if (--input.readers == 0 && !input.ended && !file.cancelled) {
        pump.LookLater(file, input.left_at);
      }
    }
  } leave{*file, pump};

  // Reports the node queued meanwhile join the ring first, so that it holds the newest, and
  // before a wait on a node nobody watched, so that everything the wait finds has just come.
  if (!input.ring.empty() || !watched) MoveQueuedReports(*file, watched);
  for (;;) {
    if (file->cancelled) return 0;
    if (auto report = input.ring.Take(Clock::now())) {
      const std::uint32_t count = CopyReport(*file, *report, out, length);
      if (bytes_read != nullptr) *bytes_read = count;
      return 1;
    }
    if (input.ended) return 0;
    lock.unlock();
    const bool readable = WaitReadable(*file);
    lock.lock();
    if (!readable) return 0;
    // The report that woke the reader has just come; it is read alone, which spares a read that
    // finds the queue empty. Whatever is still queued came after it, so no earlier than now.
    if (MoveQueuedReports(*file, true, 1) == 1) input.ring.Drained(Clock::now());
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
