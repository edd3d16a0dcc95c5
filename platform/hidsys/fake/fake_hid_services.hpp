// Scripted HID services for unit tests.
//
// Holds a list of interfaces (any number, any ids), serves every call of the seam from it and
// records each call with its arguments. Tests put it in place with hidsys::ScopedSystem, or pass
// it where a hidsys::Services& is taken.
//
//   hidsys::FakeHidServices fake;
//   hidsys::ScopedSystem scope(fake);
//   auto board = fake.AddBoard();
//   fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
//
// Behaviour, as a test relies on it:
//   - Libraries: "hid.dll" and "setupapi.dll" load unless withheld; each holds its entries
//     (HidD_GetHidGuid, HidD_GetAttributes, HidD_GetPreparsedData, HidD_FreePreparsedData,
//     HidP_GetCaps; SetupDiEnumDeviceInterfaces, SetupDiGetDeviceInterfaceDetailA) unless withheld.
//     The entries are plain functions that reach the fake through the one live instance: only one
//     FakeHidServices may exist at a time.
//   - Class list: a snapshot of the plugged-in interfaces in the order they were added, taken for
//     the HID class GUID and DIGCF_DEVICEINTERFACE; any other GUID gives an empty list. The
//     enumeration insists on the platform's cbSize of the interface record; the detail query on
//     the platform's cbSize of the block and a size of at least the required one. Without a block
//     it sets the required size and fails, as the system does.
//   - Handles: values 0x4, 0x8, ... (never reused). A path opens the plugged-in interface that has
//     it (an unplugged one and a later one may share a path, as a reused node name does). Access
//     0 opens a query handle; reading needs GENERIC_READ and writing GENERIC_WRITE. A handle stays bound to the plug-in it was opened
//     on: after an unplug it fails every read and write, even once the interface is plugged in
//     again.
//   - Reads: ReadFile takes the next report queued on its handle, else the next queued on its
//     interface (so reports queued before the open are delivered too), and copies at most
//     `length` bytes of it. With none queued it blocks until a report is queued, the handle is
//     cancelled or closed, or the interface is unplugged. Unplugging drops the queued reports.
//   - Writes: every accepted write is kept with its bytes (see Writes()).
//   - Calls: recorded when they are made, before they act; the call hook (if any) then runs on the
//     calling thread without the fake's lock, so it may change the fake (unplug an interface
//     between the list and the open, for instance).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hidsys/services.hpp"

namespace hidsys {

class FakeHidServices final : public Services {
 public:
  // An interface's number: 0, 1, 2, ... in the order of AddInterface.
  using InterfaceId = int;

  struct InterfaceConfig {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t version_number = 0;
    std::uint16_t input_report_length = 0;   // HidP_GetCaps, report id byte included
    std::uint16_t output_report_length = 0;  // HidP_GetCaps, report id byte included
    std::string path;                        // empty: "fakehid#<id>"
  };

  // One call: its name and its arguments as text. Numbers that are flags or handles are in hex
  // ("0x12"), counts and indices in decimal, null pointers "null", other out-pointers "ptr",
  // strings quoted, records by the fields the caller fills ("{cbSize=32}", "{Size=10}"), lists
  // "list#N", modules by library name, WriteFile's buffer as its bytes ("[00 04]").
  struct Call {
    std::string name;
    std::vector<std::string> args;
    // "Name(arg, arg, ...)"
    std::string ToString() const;
  };

  struct Write {
    InterfaceId interface_id;
    Handle handle;
    std::vector<std::uint8_t> bytes;
  };

  enum class Refusal {
    kNone,
    kReadWrite,  // opens asking for GENERIC_READ or GENERIC_WRITE fail; query opens succeed
    kAll,        // every open fails
  };

  FakeHidServices();
  ~FakeHidServices() override;
  FakeHidServices(const FakeHidServices&) = delete;
  FakeHidServices& operator=(const FakeHidServices&) = delete;

  // ---- Interfaces
  // Adds a plugged-in interface behind those added before.
  InterfaceId AddInterface(InterfaceConfig config);
  // The demo board: vendor 0xAAAA, product 0xEF22, report lengths 4 in and 2 out.
  InterfaceId AddBoard(std::uint16_t version_number = 0x0100);
  // `count` interfaces of another device (vendor 0x1234, product 0x5678, lengths 9 and 0).
  void AddOtherDevices(int count);
  void Unplug(InterfaceId id);
  // Plugs an unplugged interface in again, at its old place in the list and with its old path.
  void Replug(InterfaceId id);
  std::string PathOf(InterfaceId id) const;

  // ---- Failures
  void WithholdLibrary(std::string_view library);
  void WithholdEntry(std::string_view entry);
  void FailClassList();
  // The enumeration fails from this index on, whatever the list holds.
  void EndEnumerationAt(std::uint32_t index);
  // Refused opens return `result`: kInvalidHandle like the system, or any other value that does
  // not count as open (0, for instance).
  void RefuseOpen(InterfaceId id, Refusal refusal, Handle result = kInvalidHandle);
  // CancelIoEx on its handles succeeds but ends no read, as with a driver that ignores cancels.
  void IgnoreCancel(InterfaceId id);
  // HidD_GetAttributes fails and fills nothing.
  void FailAttributes(InterfaceId id);
  // The detail query with a block fails and writes nothing, so the path stays empty.
  void FailDetail(InterfaceId id);
  // The size query reports this size instead of the real one (0: no size).
  void ReportRequiredSize(InterfaceId id, std::uint32_t size);
  // While set, every read on the interface fails at once, though it still opens.
  void FailReads(InterfaceId id, bool fail = true);

  // ---- Reports
  void QueueInput(InterfaceId id, std::vector<std::uint8_t> report);
  void QueueInput(Handle handle, std::vector<std::uint8_t> report);
  std::vector<Write> Writes() const;
  // Waits until at least `count` reads are blocked waiting for a report; false on time-out.
  bool WaitForBlockedReads(int count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // ---- Calls and leaks
  std::vector<Call> Calls() const;
  std::vector<std::string> CallNames() const;
  int CountCalls(std::string_view name) const;
  void ClearCalls();
  void SetCallHook(std::function<void(const Call&)> hook);

  std::vector<Handle> OpenHandles() const;
  std::optional<InterfaceId> InterfaceOf(Handle handle) const;
  std::uint32_t AccessOf(Handle handle) const;
  int OpenLists() const;
  int OpenPreparsedData() const;
  // Loads not yet matched by a FreeLibrary.
  int LoadedLibraries() const;

  // ---- Services
  Module LoadLibraryA(const char* name) override;
  Proc GetProcAddress(Module library, const char* entry) override;
  Bool FreeLibrary(Module library) override;
  DevInfo SetupDiGetClassDevsA(const Guid* interface_class, const char* enumerator,
                               void* parent_window, std::uint32_t flags) override;
  Bool SetupDiDestroyDeviceInfoList(DevInfo list) override;
  Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share_mode,
                     SecurityAttributes* security, std::uint32_t disposition, std::uint32_t flags,
                     Handle template_file) override;
  Bool CloseHandle(Handle handle) override;
  Bool ReadFile(Handle handle, void* buffer, std::uint32_t length, std::uint32_t* bytes_read,
                void* overlapped) override;
  Bool WriteFile(Handle handle, const void* buffer, std::uint32_t length,
                 std::uint32_t* bytes_written, void* overlapped) override;
  Bool CancelIoEx(Handle handle, void* overlapped) override;

 private:
  struct Entries;  // the by-name entries
  friend struct Entries;

  struct Interface {
    InterfaceConfig config;
    bool plugged = true;
    unsigned plug_count = 1;  // which plug-in a handle belongs to
    Refusal refusal = Refusal::kNone;
    Handle refused_result = kInvalidHandle;
    bool ignores_cancel = false;
    bool fail_attributes = false;
    bool fail_detail = false;
    bool fail_reads = false;
    std::optional<std::uint32_t> reported_size;
    std::deque<std::vector<std::uint8_t>> input;
  };
  struct OpenHandle {
    InterfaceId interface_id = 0;
    std::uint32_t access = 0;
    unsigned plug_count = 0;
    bool cancelled = false;
    bool closed = false;
    std::deque<std::vector<std::uint8_t>> input;
  };
  struct List {
    bool hid_class;
    std::vector<InterfaceId> members;
  };

  void Record(std::string name, std::vector<std::string> args);
  // Lock held.
  std::shared_ptr<OpenHandle> FindHandle(Handle handle) const;
  bool Alive(const OpenHandle& handle) const;
  const List* FindList(DevInfo list) const;

  void HidD_GetHidGuid(Guid* guid);
  Boolean HidD_GetAttributes(Handle device, HiddAttributes* attributes);
  Boolean HidD_GetPreparsedData(Handle device, PreparsedData* data);
  Boolean HidD_FreePreparsedData(PreparsedData data);
  std::int32_t HidP_GetCaps(PreparsedData data, HidpCaps* caps);
  Bool SetupDiEnumDeviceInterfaces(DevInfo list, void* device_info_data,
                                   const Guid* interface_class, std::uint32_t index,
                                   DeviceInterfaceData* interface_data);
  Bool SetupDiGetDeviceInterfaceDetailA(DevInfo list, DeviceInterfaceData* interface_data,
                                        void* detail, std::uint32_t detail_size,
                                        std::uint32_t* required_size, void* device_info_data);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Interface> interfaces_;
  std::set<std::string, std::less<>> withheld_;
  bool fail_class_list_ = false;
  std::optional<std::uint32_t> enumeration_end_;
  std::map<std::uintptr_t, std::shared_ptr<OpenHandle>> handles_;
  std::uintptr_t next_handle_ = 0x4;
  std::map<std::uintptr_t, List> lists_;
  std::uintptr_t next_list_ = 1;
  std::map<std::uintptr_t, InterfaceId> preparsed_;
  std::uintptr_t next_preparsed_ = 1;
  int loaded_libraries_ = 0;
  int blocked_reads_ = 0;
  std::vector<Write> writes_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> hook_;
};

}  // namespace hidsys
