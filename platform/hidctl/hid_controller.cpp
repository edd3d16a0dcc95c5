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
//   - The notice source's thread runs OnNotice(): it bumps an atomic count of notices and posts
//     a rescan unless one is posted already (an atomic flag). The destructor stops the source
//     first, which returns only once no notice runs.
//   - A device's read thread uses the handle its ReadThread owns and that ReadThread's Link,
//     under the Link's lock. It hands each report over with Post() and waits for the handler or
//     for Stop(), so the UI thread can always stop it without waiting for itself; a hand-over
//     that reaches the UI thread after Stop() does nothing. The device stops its read thread
//     (joined) before it closes anything or is freed, and the controller frees its devices
//     before it releases the HID libraries.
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

// What a scan learns of a new interface.
struct Identity {
  std::string path;
  hidsys::HiddAttributes attributes{};
  std::uint16_t input_length = 0;
  bool read_write = false;  // it could be opened for reading and writing
};

class Device final : public TJvHidDevice {
 public:
  // `on_read_failed` runs on the UI thread when a started read thread fails.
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

  bool CanReadWrite() const { return identity_.read_write; }
  // Its reading failed: the interface it was opened on is gone, even if an interface with the
  // same path has come back since (a quick replug may reuse the path before any scan ran).
  bool ReadFailed() const { return read_failed_; }

  void CheckOut(std::chrono::milliseconds sleep_time) {
    checked_out_ = true;
    sleep_time_ = sleep_time;
    StartReading();
  }

  // A later scan found that a device which could not be opened for reading and writing now can
  // (on Linux, udev grants a desktop user access only after the node has appeared).
  void GrantedReadWrite() {
    identity_.read_write = true;
    if (checked_out_) StartReading();
  }

  // The device is gone: no more reports, no more writes, every handle closed.
  void Unplug() {
    plugged_in_ = false;
    reader_.reset();
    if (write_handle_ != hidsys::kInvalidHandle) services_.CloseHandle(write_handle_);
    write_handle_ = hidsys::kInvalidHandle;
  }

 private:
  void StartReading() {
    if (reader_ || !on_data_ || !plugged_in_ || !identity_.read_write) return;
    const hidsys::Handle handle = OpenReadWrite(services_, identity_.path);
    if (handle != hidsys::kInvalidHandle) {
      reader_ = ReadThread::Start(
          services_, ui_, handle, identity_.input_length, sleep_time_,
          [this](std::uint8_t report_id, const std::uint8_t* data, std::uint16_t size) {
            on_data_(this, report_id, data, size);
          },
          [this] {
            read_failed_ = true;
            ReportDataError();
            on_read_failed_();
          });
    }
    if (!reader_) ReportDataError();
  }

  void ReportDataError() {
    if (on_data_error_) on_data_error_(this);
  }

  hidsys::Services& services_;
  ui::UiInvoker& ui_;
  Identity identity_;
  const TJvHidDataEvent on_data_;
  const TJvHidDataErrorEvent on_data_error_;
  const std::function<void()> on_read_failed_;
  bool plugged_in_ = true;
  bool read_failed_ = false;
  bool checked_out_ = false;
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
    if (notices_) notices_->Start([this] { OnNotice(); });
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
  // Scans and enumerations are not re-entered by a rescan that a handler's own event loop would
  // run: the rescan waits until the outermost of them has finished.
  class Busy {
   public:
    explicit Busy(Impl& impl) : impl_(impl) { ++impl_.busy_; }
    ~Busy() {
      if (--impl_.busy_ == 0) impl_.PostRescanIfDue();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Impl& impl_;
  };

  // Any thread (the notice source's).
  void OnNotice() {
    notice_count_.fetch_add(1);
    if (!rescan_posted_.exchange(true)) PostToSelf(&Impl::Rescan);
  }

  // UI thread: posts the rescan that a busy scan or enumeration held back.
  void PostRescanIfDue() {
    if (notice_count_.load() != listed_up_to_ && !rescan_posted_.exchange(true)) {
      PostToSelf(&Impl::Rescan);
    }
  }

  void PostToSelf(void (Impl::*step)()) {
    ui_.Post([this, alive = std::weak_ptr<const int>(alive_), step] {
      if (!alive.expired()) (this->*step)();
    });
  }

  // A notice counted before a scan read the device list is answered by that scan; one counted
  // later, even while the scan still runs, calls for one more scan.
  void Rescan() {
    rescan_posted_ = false;
    if (busy_ == 0 && notice_count_.load() != listed_up_to_) Scan();
  }

  void Scan() {
    bool changed = false;
    {
      Busy busy(*this);
      listed_up_to_ = notice_count_.load();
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

  // Brings the device list up to date with the present interfaces; true when a device came or
  // went.
  bool Update(const std::vector<std::string>& present) {
    std::vector<bool> seen(devices_.size(), false);
    std::vector<std::unique_ptr<Device>> added;
    for (const std::string& path : present) {
      const auto kept = std::find_if(devices_.begin(), devices_.end(), [&](const auto& device) {
        return device->IsPluggedIn() && !device->ReadFailed() && device->DevicePath() == path;
      });
      if (kept != devices_.end()) {
        seen[static_cast<std::size_t>(kept - devices_.begin())] = true;
        RetryReadWrite(**kept);
        continue;
      }
      const bool listed_twice = std::any_of(added.begin(), added.end(), [&](const auto& device) {
        return device->DevicePath() == path;
      });
      if (listed_twice) continue;
      if (std::optional<Identity> identity = Probe(path)) {
        // A failed read calls for a scan like a notice does, so that a device replugged under
        // the same path before any scan noticed is found again.
        added.push_back(std::make_unique<Device>(services_, ui_, std::move(*identity),
                                                 owner_.OnDeviceData, owner_.OnDeviceDataError,
                                                 [this] { OnNotice(); }));
      }
    }

    bool changed = !added.empty();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] || !devices_[i]->IsPluggedIn()) continue;
      devices_[i]->Unplug();
      changed = true;
    }
    std::erase_if(devices_, [](const auto& device) {
      return !device->IsPluggedIn() && !device->IsCheckedOut();
    });
    std::move(added.begin(), added.end(), std::back_inserter(devices_));
    return changed;
  }

  // A new interface is listed only when it can be opened (for reading and writing, or else for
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

  std::atomic<std::uint64_t> notice_count_{0};
  std::atomic<bool> rescan_posted_{false};
  std::uint64_t listed_up_to_ = 0;  // notice count when the last scan read the device list
  int busy_ = 0;                    // scans and enumerations running, nested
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
