#include "platform/hidctl/hid_controller.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/hidctl/read_thread.hpp"
#include "platform/hidsys/services.hpp"
#include "platform/notify/device_change_source.hpp"
#include "platform/ui/ui_invoker.hpp"

// How the controller crosses threads. Everything it owns lives on the UI thread: construction,
// destruction, scans, Enumerate(), CheckOutByIndex(), a device's WriteFile() and every event
// handler run there. Other threads touch only this:
//   - The notice source's thread runs AskForScan(), which touches two atomics only (see "When
//     scans run" below). The destructor stops the source first, which returns only once no
//     notice runs.
//   - A device's read thread opens its interface, reads it and hands each report over through its
//     ReadThread's Link, under the Link's lock, waiting for the handler or for Stop(), so the UI
//     thread can always stop it without waiting for itself; a hand-over that reaches the UI thread
//     after Stop() does nothing. The device stops its read thread (joined) before it closes
//     anything or is freed, and the controller frees its devices before it releases the HID
//     libraries.
//   - Calls posted to the UI thread carry a weak token of the controller, so one that runs after
//     the controller is gone does nothing.
// The invoker must outlive the controller; it may be shut down before it.

namespace hidctl {
namespace {

// The open handle, or kInvalidHandle. A null handle counts as failure too: no system gives one
// for an open file, and some hand it out on error.
hidsys::Handle OpenInterface(hidsys::Services& services, const std::string& path,
                             std::uint32_t access) {
  const hidsys::Handle handle =
      services.CreateFileA(path.c_str(), access, hidsys::kFileShareRead | hidsys::kFileShareWrite,
                           nullptr, hidsys::kOpenExisting, 0, nullptr);
  return handle == nullptr ? hidsys::kInvalidHandle : handle;
}

hidsys::Handle OpenReadWrite(hidsys::Services& services, const std::string& path) {
  return OpenInterface(services, path, hidsys::kGenericRead | hidsys::kGenericWrite);
}

// The entries of the HID libraries that are looked up by name.
struct HidApi {
  hidsys::Module hid = nullptr;
  hidsys::Module setup = nullptr;
  hidsys::HidD_GetHidGuidFn get_hid_guid = nullptr;
  hidsys::HidD_GetAttributesFn get_attributes = nullptr;
  hidsys::HidD_GetPreparsedDataFn get_preparsed_data = nullptr;
  hidsys::HidD_FreePreparsedDataFn free_preparsed_data = nullptr;
  hidsys::HidP_GetCapsFn get_caps = nullptr;
  hidsys::SetupDiEnumDeviceInterfacesFn enum_interfaces = nullptr;
  hidsys::SetupDiGetDeviceInterfaceDetailAFn get_interface_detail = nullptr;

  // True when both libraries and every entry are there.
  bool Load(hidsys::Services& services) {
    hid = services.LoadLibraryA(hidsys::kHidLibrary);
    setup = services.LoadLibraryA(hidsys::kSetupLibrary);
    auto lookup = [&](hidsys::Module library, const char* entry, auto& fn) {
      fn = library ? reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                         services.GetProcAddress(library, entry))
                   : nullptr;
      return fn != nullptr;
    };
    // Every lookup runs, so that no entry is left half-known.
    const bool found[] = {
        lookup(hid, "HidD_GetHidGuid", get_hid_guid),
        lookup(hid, "HidD_GetAttributes", get_attributes),
        lookup(hid, "HidD_GetPreparsedData", get_preparsed_data),
        lookup(hid, "HidD_FreePreparsedData", free_preparsed_data),
        lookup(hid, "HidP_GetCaps", get_caps),
        lookup(setup, "SetupDiEnumDeviceInterfaces", enum_interfaces),
        lookup(setup, "SetupDiGetDeviceInterfaceDetailA", get_interface_detail),
    };
    return std::all_of(std::begin(found), std::end(found), [](bool f) { return f; });
  }

  void Release(hidsys::Services& services) {
    for (hidsys::Module* library : {&hid, &setup}) {
      if (*library) services.FreeLibrary(*library);
      *library = nullptr;
    }
  }

  // The input report length of the device behind `handle`, report id included; 0 when unknown.
  std::uint16_t InputReportLength(hidsys::Handle handle) const {
    hidsys::PreparsedData data = nullptr;
    if (!get_preparsed_data(handle, &data)) return 0;
    hidsys::HidpCaps caps{};
    const bool ok = get_caps(data, &caps) == hidsys::kHidpStatusSuccess;
    free_preparsed_data(data);
    return ok ? caps.InputReportByteLength : 0;
  }
};

// What a scan learns of an interface.
struct Identity {
  std::string path;
  hidsys::HiddAttributes attributes{};
  std::uint16_t input_length = 0;
  bool read_write = false;  // it could be opened for reading and writing

  // The same kind of device, as far as the system tells: what a device object shows of it.
  bool SameDeviceAs(const Identity& other) const {
    return attributes.VendorID == other.attributes.VendorID &&
           attributes.ProductID == other.attributes.ProductID &&
           attributes.VersionNumber == other.attributes.VersionNumber &&
           input_length == other.input_length;
  }
};

// A device whose reading failed is read again after a delay that doubles with each failure in a
// row: a single failure (an interface pulled and plugged back at once) is answered at once, then
// 100 ms, 200 ms, ... up to 5 s. A reading that lasted that long counts as sound, and its failure
// starts the count afresh.
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(100);
constexpr auto kLongestRetryDelay = std::chrono::milliseconds(5000);

std::chrono::milliseconds RetryDelay(int failures) {
  if (failures <= 1) return std::chrono::milliseconds(0);
  const int doublings = std::min(failures - 2, 16);
  return std::min(kFirstRetryDelay * (1 << doublings), kLongestRetryDelay);
}

class Device final : public TJvHidDevice {
 public:
  // `on_read_failed` runs on the UI thread when the device's reading has failed.
  Device(hidsys::Services& services, ui::UiInvoker& ui, Identity identity, TJvHidDataEvent on_data,
         TJvHidDataErrorEvent on_data_error, std::function<void()> on_read_failed)
      : services_(services),
        ui_(ui),
        identity_(std::move(identity)),
        on_data_(std::move(on_data)),
        on_data_error_(std::move(on_data_error)),
        on_read_failed_(std::move(on_read_failed)) {}
  ~Device() override { Unplug(); }

  std::uint16_t VendorID() const override { return identity_.attributes.VendorID; }
  std::uint16_t ProductID() const override { return identity_.attributes.ProductID; }
  std::uint16_t VersionNumber() const override { return identity_.attributes.VersionNumber; }
  const std::string& DevicePath() const override { return identity_.path; }
  bool IsPluggedIn() const override { return plugged_in_; }
  bool IsCheckedOut() const override { return checked_out_; }

  bool WriteFile(const void* buffer, std::uint32_t count, std::uint32_t& written) override {
    written = 0;
    if (!plugged_in_ || !checked_out_ || (buffer == nullptr && count > 0)) return false;
    if (write_handle_ == hidsys::kInvalidHandle) {
      write_handle_ = OpenReadWrite(services_, identity_.path);
      if (write_handle_ == hidsys::kInvalidHandle) return false;
    }
    return services_.WriteFile(write_handle_, buffer, count, &written, nullptr) != 0;
  }

  const Identity& Identified() const { return identity_; }
  bool CanReadWrite() const { return identity_.read_write; }
  // Its reading failed, and no scan has looked at its interface since.
  bool ReadFailed() const { return read_failed_; }

  void CheckOut(std::chrono::milliseconds sleep_time) {
    checked_out_ = true;
    sleep_time_ = sleep_time;
    StartReading(std::chrono::milliseconds(0));
  }

  // A later scan found that a device which could not be opened for reading and writing now can
  // (on Linux, udev grants a desktop user access only after the node has appeared).
  void GrantedReadWrite() {
    identity_.read_write = true;
    if (checked_out_) StartReading(std::chrono::milliseconds(0));
  }

  // A scan found the same device under its path after its reading failed: it was plugged back
  // under the same path, or its reads keep failing. Both are read again, after RetryDelay(); the
  // handle for writes is opened afresh too.
  void ReadAgain(bool read_write) {
    read_failed_ = false;
    identity_.read_write = read_write;
    reader_.reset();
    CloseWriteHandle();
    if (checked_out_) StartReading(RetryDelay(failures_));
  }

  // The device is gone: no more reports, no more writes, every handle closed.
  void Unplug() {
    plugged_in_ = false;
    reader_.reset();
    CloseWriteHandle();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void StartReading(std::chrono::milliseconds delay) {
    if (reader_ || !on_data_ || !plugged_in_ || !identity_.read_write) return;
    reading_since_ = Clock::now() + delay;
    reader_ = ReadThread::Start(
        services_, ui_,
        [&services = services_, path = identity_.path] { return OpenReadWrite(services, path); },
        identity_.input_length, delay, sleep_time_,
        [this](std::uint8_t report_id, const std::uint8_t* data, std::uint16_t size) {
          on_data_(this, report_id, data, size);
        },
        [this] { ReadingFailed(); });
    if (!reader_) ReportDataError();
  }

  void ReadingFailed() {
    const bool lasted = Clock::now() - reading_since_ >= kLongestRetryDelay;
    failures_ = lasted ? 1 : failures_ + 1;
    read_failed_ = true;
    ReportDataError();
    on_read_failed_();
  }

  void ReportDataError() {
    if (on_data_error_) on_data_error_(this);
  }

  void CloseWriteHandle() {
    if (write_handle_ != hidsys::kInvalidHandle) services_.CloseHandle(write_handle_);
    write_handle_ = hidsys::kInvalidHandle;
  }

  hidsys::Services& services_;
  ui::UiInvoker& ui_;
  Identity identity_;
  const TJvHidDataEvent on_data_;
  const TJvHidDataErrorEvent on_data_error_;
  const std::function<void()> on_read_failed_;
  bool plugged_in_ = true;
  bool checked_out_ = false;
  bool read_failed_ = false;
  int failures_ = 0;                 // failed readings in a row
  Clock::time_point reading_since_;  // when the current reading opened its interface
  std::chrono::milliseconds sleep_time_{100};
  hidsys::Handle write_handle_ = hidsys::kInvalidHandle;
  std::unique_ptr<ReadThread> reader_;
};

}  // namespace

class TJvHidDeviceController::Impl {
 public:
  Impl(TJvHidDeviceController& owner, ui::UiInvoker& ui, hidsys::Services& services,
       std::unique_ptr<notify::DeviceChangeSource> notices)
      : owner_(owner), ui_(ui), services_(services), notices_(std::move(notices)) {
    // Without the HID services the controller never scans and follows no notices.
    if (!api_.Load(services_)) return;
    PostToSelf(&Impl::Scan);
    if (notices_) notices_->Start([this] { AskForScan(); });
  }

  ~Impl() {
    if (notices_) notices_->Stop();
    alive_.reset();
    devices_.clear();
    api_.Release(services_);
  }

  int Enumerate() {
    const TJvHidEnumerateEvent handler = owner_.OnEnumerate;
    if (!handler) return 0;
    Busy busy(*this);
    int calls = 0;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      Device* device = devices_[i].get();
      if (!device->IsPluggedIn()) continue;
      ++calls;
      if (!handler(device, static_cast<int>(i))) break;
    }
    return calls;
  }

  bool CheckOutByIndex(TJvHidDevice*& device, int index) {
    device = nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= devices_.size()) return false;
    Device& chosen = *devices_[static_cast<std::size_t>(index)];
    if (chosen.IsCheckedOut()) return false;
    chosen.CheckOut(std::chrono::milliseconds(std::max(owner_.DevThreadSleepTime, 1)));
    device = &chosen;
    return true;
  }

 private:
  // When scans run. A notice (on the notice source's thread) or a failed reading (on the UI
  // thread) asks for a scan with AskForScan(); the UI thread runs them. The state:
  //   asked_          requests so far (any thread)
  //   answered_       requests counted when the last scan read the device list (UI thread)
  //   rescan_queued_  a Rescan() is queued on the UI thread; never more than one (any thread)
  //   busy_           scans and enumerations running, nested through a handler's own event
  //                   loop (UI thread)
  // and what holds: while asked_ != answered_, a Rescan() is queued, or a scan or enumeration runs
  // and queues one when the outermost of them ends (Busy). So a request made before a scan read
  // the list is answered by that scan, one made later (even while the scan still runs) by one
  // more scan, and scans never nest.
  class Busy {
   public:
    explicit Busy(Impl& impl) : impl_(impl) { ++impl_.busy_; }
    ~Busy() {
      if (--impl_.busy_ == 0 && impl_.asked_.load() != impl_.answered_) impl_.QueueRescan();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Impl& impl_;
  };

  void AskForScan() {
    asked_.fetch_add(1);
    QueueRescan();
  }

  void QueueRescan() {
    if (!rescan_queued_.exchange(true)) PostToSelf(&Impl::Rescan);
  }

  void Rescan() {
    rescan_queued_ = false;
    if (busy_ == 0 && asked_.load() != answered_) Scan();
  }

  void PostToSelf(void (Impl::*step)()) {
    ui_.Post([this, alive = std::weak_ptr<const int>(alive_), step] {
      if (!alive.expired()) (this->*step)();
    });
  }

  void Scan() {
    bool changed = false;
    {
      Busy busy(*this);
      answered_ = asked_.load();
      std::vector<std::string> present;
      if (ListInterfaces(present)) changed = Update(present);
    }
    const bool first = !scanned_;
    scanned_ = true;
    const TNotifyEvent handler = owner_.OnDeviceChange;
    if ((first || changed) && handler) handler(&owner_);
  }

  // Paths of the present HID interfaces in the order the system lists them; false when the list
  // cannot be had, which says nothing about which devices are present.
  bool ListInterfaces(std::vector<std::string>& paths) {
    hidsys::Guid guid{};
    api_.get_hid_guid(&guid);
    const hidsys::DevInfo list = services_.SetupDiGetClassDevsA(
        &guid, nullptr, nullptr, hidsys::kDigcfPresent | hidsys::kDigcfDeviceInterface);
    if (list == hidsys::kInvalidDevInfo) return false;
    for (std::uint32_t index = 0;; ++index) {
      hidsys::DeviceInterfaceData data{};
      data.cbSize = sizeof data;
      if (!api_.enum_interfaces(list, nullptr, &guid, index, &data)) break;
      std::string path = InterfacePath(list, data);
      if (!path.empty()) paths.push_back(std::move(path));
    }
    services_.SetupDiDestroyDeviceInfoList(list);
    return true;
  }

  std::string InterfacePath(hidsys::DevInfo list, hidsys::DeviceInterfaceData& data) {
    constexpr std::uint32_t kMaxDetailSize = 64 * 1024;
    std::uint32_t required = 0;
    api_.get_interface_detail(list, &data, nullptr, 0, &required, nullptr);
    if (required <= hidsys::kDetailPathOffset || required > kMaxDetailSize) return {};
    // One byte more than asked for and zeroed, so the path ends within the buffer whatever the
    // call wrote.
    std::vector<char> detail(required + 1, '\0');
    std::memcpy(detail.data(), &hidsys::kDetailDataSize, sizeof hidsys::kDetailDataSize);
    if (!api_.get_interface_detail(list, &data, detail.data(), required, nullptr, nullptr)) return {};
    return std::string(detail.data() + hidsys::kDetailPathOffset);
  }

  // Brings the device list up to date with the interfaces present now; true when a device came
  // or went. A listed device object is in one of three states, and a scan treats it so:
  //   plugged in      kept while its path is present.
  //   read failed     plugged in, but its reading failed: its interface may be gone, back under
  //                   the same path (pulled and plugged in again before any scan ran; on Linux
  //                   another device may even have taken the node), or failing every read. Kept
  //                   only while its path is present and a fresh probe finds the same device
  //                   there; it is then read again after its retry delay (Device::ReadAgain).
  //   unplugged       for good: no handles, no reports. Listed only while checked out.
  // Devices are never moved and new ones are appended in the order the system lists them. After
  // every scan each present path has at most one plugged-in object, and a device whose reads keep
  // failing keeps its one object rather than being listed again each time.
  bool Update(const std::vector<std::string>& present) {
    std::vector<bool> kept(devices_.size(), false);
    std::vector<std::unique_ptr<Device>> added;
    for (const std::string& path : present) {
      auto has_path = [&](const auto& device) { return device->DevicePath() == path; };
      if (std::any_of(added.begin(), added.end(), has_path)) continue;  // listed twice
      const auto listed = std::find_if(devices_.begin(), devices_.end(), [&](const auto& device) {
        return device->IsPluggedIn() && has_path(device);
      });
      const auto index = static_cast<std::size_t>(listed - devices_.begin());
      if (listed != devices_.end() && kept[index]) continue;  // listed twice
      if (listed != devices_.end() && !(*listed)->ReadFailed()) {
        kept[index] = true;
        RetryReadWrite(**listed);
        continue;
      }
      std::optional<Identity> identity = Probe(path);
      if (!identity) continue;
      if (listed != devices_.end() && identity->SameDeviceAs((*listed)->Identified())) {
        kept[index] = true;
        (*listed)->ReadAgain(identity->read_write);
        continue;
      }
      // A failed reading asks for a scan like a notice does, so that a device replugged under its
      // path before any scan noticed is found again.
      added.push_back(std::make_unique<Device>(services_, ui_, std::move(*identity),
                                               owner_.OnDeviceData, owner_.OnDeviceDataError,
                                               [this] { AskForScan(); }));
    }

    bool changed = !added.empty();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i] || !devices_[i]->IsPluggedIn()) continue;
      devices_[i]->Unplug();
      changed = true;
    }
    std::erase_if(devices_, [](const auto& device) {
      return !device->IsPluggedIn() && !device->IsCheckedOut();
    });
    std::move(added.begin(), added.end(), std::back_inserter(devices_));
    return changed;
  }

  // An interface is listed only when it can be opened (for reading and writing, or else for
  // queries only) and its attributes can be read.
  std::optional<Identity> Probe(const std::string& path) {
    Identity identity{path};
    hidsys::Handle handle = OpenReadWrite(services_, path);
    identity.read_write = handle != hidsys::kInvalidHandle;
    if (!identity.read_write) handle = OpenInterface(services_, path, 0);
    if (handle == hidsys::kInvalidHandle) return std::nullopt;
    identity.attributes.Size = hidsys::kHiddAttributesSize;
    const bool known = api_.get_attributes(handle, &identity.attributes) != 0;
    if (known) identity.input_length = api_.InputReportLength(handle);
    services_.CloseHandle(handle);
    if (!known) return std::nullopt;
    return identity;
  }

  void RetryReadWrite(Device& device) {
    if (device.CanReadWrite()) return;
    const hidsys::Handle handle = OpenReadWrite(services_, device.DevicePath());
    if (handle == hidsys::kInvalidHandle) return;
    services_.CloseHandle(handle);
    device.GrantedReadWrite();
  }

  TJvHidDeviceController& owner_;
  ui::UiInvoker& ui_;
  hidsys::Services& services_;
  HidApi api_;
  std::unique_ptr<notify::DeviceChangeSource> notices_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);

  std::atomic<std::uint64_t> asked_{0};
  std::atomic<bool> rescan_queued_{false};
  std::uint64_t answered_ = 0;
  int busy_ = 0;
  bool scanned_ = false;
};

TJvHidDeviceController::TJvHidDeviceController(ui::UiInvoker& ui, hidsys::Services& services,
                                               std::unique_ptr<notify::DeviceChangeSource> notices)
    : impl_(std::make_unique<Impl>(*this, ui, services, std::move(notices))) {}

TJvHidDeviceController::~TJvHidDeviceController() = default;

int TJvHidDeviceController::Enumerate() { return impl_->Enumerate(); }

bool TJvHidDeviceController::CheckOutByIndex(TJvHidDevice*& HidDev, int Idx) {
  return impl_->CheckOutByIndex(HidDev, Idx);
}

}  // namespace hidctl
