// The stand-in board against the project's own Windows HID code: the HID module and the HID
// controller, over the system services (which load hid.dll and setupapi.dll from the system
// folder: in the stand-in's prefix, its own), with vboard.exe serving the devices.
#define _SETUPAPI_  // declarations without dllimport: the entries are called through pointers
#include <windows.h>
#include <setupapi.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "hid/hid.hpp"
#include "platform/hidctl/hid_controller.hpp"
#include "platform/hidsys/services.hpp"
#include "platform/notify/fake/fake_source.hpp"
#include "platform/ui/ui_invoker.hpp"
#include "protocol/board.hpp"
#include "tests/e2e-windows/board_process.hpp"
#include "tests/wait_until.hpp"

namespace e2e_windows {
namespace {

using hid::HidHandle;
using Bytes = std::vector<std::uint8_t>;

// The vboard device path below names these ids as vid_aaaa and pid_ef22.
constexpr std::uint16_t kVendor = board::BOARD_VENDOR_ID;
constexpr std::uint16_t kProduct = board::BOARD_PRODUCT_ID;

// SetUp opens and TearDown closes the HID libraries, so no library state carries between tests.
class HidModule : public ::testing::Test {
 protected:
  void SetUp() override { hid::HidOpenLibraries(); }
  void TearDown() override { hid::HidCloseLibraries(); }

  Bytes Read(HidHandle handle) {
    // Filled with 0xEE so unread bytes would show, then cut to HidRead's count; a read that ends
    // with nothing gives an empty vector.
    Bytes report(4, 0xEE);
    report.resize(static_cast<std::size_t>(hid::HidRead(handle, report.data(), 4)));
    return report;
  }
  // Writes an LED report and gives the number of bytes written.
  int WriteLeds(HidHandle handle, std::uint8_t bits) {
    // A report id of 0 followed by the LED bits.
    const std::uint8_t report[2] = {0, bits};
    return hid::HidWrite(handle, report, 2);
  }
};

TEST_F(HidModule, FindsTheBoardReadsItsReportsAndWritesItsLeds) {
  BoardProcess stand_in(true);
  ASSERT_TRUE(stand_in.ok());
  struct Case {
    std::uint32_t product, vendor, version;
    int present;
  };
  // Both ids must be in their places and the version equal unless kAnyVersion: 0x0100 matches,
  // 0x0101 and the swapped pair do not.
  const Case cases[] = {
      {kProduct, kVendor, hid::kAnyVersion, 1}, {kProduct, kVendor, 0x0100, 1},
      {kProduct, kVendor, 0x0101, 0},           {kVendor, kProduct, hid::kAnyVersion, 0},
      {kProduct, 0x046D, hid::kAnyVersion, 0},  {0x1EF22, 0x2AAAA, hid::kAnyVersion, 1},
  };
  // The last case is still found: only the low 16 bits take part, so 0x1EF22 acts as 0xEF22 and
  // 0x2AAAA as 0xAAAA.
  for (const Case& c : cases) {
    EXPECT_EQ(hid::HidDevicePresent(c.product, c.vendor, c.version), c.present)
        << std::hex << c.product << " " << c.vendor << " " << c.version;
  }

  const HidHandle handle = hid::HidOpenDevice(kProduct, kVendor);
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(stand_in.WaitForOpens(1));
  stand_in.Ctl("temp board 400");
  stand_in.Ctl("buttons board 0x2A");
  // The reads return the two reports in the order sent, temperature first and buttons second.
  EXPECT_EQ(Read(handle), (Bytes{0x00, 0x01, 0x90, 0x01}));
  EXPECT_EQ(Read(handle), (Bytes{0x00, 0x02, 0x2A, 0x00}));
  EXPECT_EQ(WriteLeds(handle, 0x05), 2);
  EXPECT_EQ(WriteLeds(handle, 0x25), 2);
  ASSERT_TRUE(stand_in.WaitForLeds(2));
  EXPECT_EQ(stand_in.Leds(), (std::vector<std::string>{"00 05", "00 25"}));

  // A read waiting when the board goes ends with nothing; so does every later transfer.
  Bytes pending;
  // This read blocks in its own thread until the unplug ends it.
  std::thread reader([&] { pending = Read(handle); });
  stand_in.Ctl("unplug board");
  // join waits for that read to return, so `pending` is set when checked.
  reader.join();
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(Read(handle).empty());
  EXPECT_EQ(WriteLeds(handle, 0x01), 0);
  EXPECT_EQ(hid::HidDevicePresent(kProduct, kVendor), 0);
  EXPECT_EQ(hid::HidOpenDevice(kProduct, kVendor), 0u);
  // Closing a handle whose device is gone still reports success.
  EXPECT_NE(hid::HidClose(handle), 0);

  stand_in.Ctl("plug board");
  // A replug makes the board present again.
  EXPECT_EQ(hid::HidDevicePresent(kProduct, kVendor), 1);
}

TEST_F(HidModule, TakesTheFirstBoardThatOpensInEnumerationOrder) {
  BoardProcess stand_in(false);
  ASSERT_TRUE(stand_in.ok());
  stand_in.Ctl("plug refusing hidraw=0 refuse");
  // Present (the probe asks for no access), but it cannot be opened for reading and writing.
  EXPECT_EQ(hid::HidDevicePresent(kProduct, kVendor), 1);
  EXPECT_EQ(hid::HidOpenDevice(kProduct, kVendor), 0u);

  // "later" is plugged first but with hidraw=7; "earlier" at 3 comes before it in enumeration, and
  // "refusing" at 0 comes first but cannot be opened and is passed over.
  stand_in.Ctl("plug later hidraw=7");
  stand_in.Ctl("plug earlier hidraw=3");
  const HidHandle handle = hid::HidOpenDevice(kProduct, kVendor);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(WriteLeds(handle, 0x3F), 2);
  // The LED report reached "earlier", so it was the device opened.
  ASSERT_TRUE(stand_in.WaitForLeds(1, "earlier"));
  EXPECT_TRUE(stand_in.Leds("later").empty());
  hid::HidClose(handle);
}

// The stand-in DLLs' entries called directly: the records and error codes of the system's own.
class StandInDlls : public ::testing::Test {
 protected:
  void SetUp() override {
    hid_ = ::LoadLibraryExA("hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    setup_ = ::LoadLibraryExA("setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(hid_, nullptr);
    ASSERT_NE(setup_, nullptr);
  }
  void TearDown() override {
    ::FreeLibrary(hid_);
    ::FreeLibrary(setup_);
  }
  // Looks up an export as a pointer of type Fn; a missing name fails the test without stopping it
  // and gives null.
  template <typename Fn>
  Fn* Entry(HMODULE library, const char* name) {
    // The cast goes through void* to turn GetProcAddress's generic function pointer into Fn*.
    auto* entry = reinterpret_cast<Fn*>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
    EXPECT_NE(entry, nullptr) << name;
    return entry;
  }

  HMODULE hid_ = nullptr;
  HMODULE setup_ = nullptr;
};

TEST_F(StandInDlls, SetupApiListsTheBoardWithTheSystemsRecordsAndErrors) {
  BoardProcess stand_in(true);
  ASSERT_TRUE(stand_in.ok());
  // With _SETUPAPI_ defined the declarations carry no dllimport, so decltype of each gives a plain
  // function type for Entry.
  auto* get_class_devs = Entry<decltype(SetupDiGetClassDevsA)>(setup_, "SetupDiGetClassDevsA");
  auto* enumerate = Entry<decltype(SetupDiEnumDeviceInterfaces)>(setup_, "SetupDiEnumDeviceInterfaces");
  auto* detail_of =
      Entry<decltype(SetupDiGetDeviceInterfaceDetailA)>(setup_, "SetupDiGetDeviceInterfaceDetailA");
  auto* destroy = Entry<decltype(SetupDiDestroyDeviceInfoList)>(setup_, "SetupDiDestroyDeviceInfoList");
  GUID hid_class;
  // Copied byte for byte into a GUID for the calls below.
  std::memcpy(&hid_class, &hidsys::kHidInterfaceClass, sizeof hid_class);
  const DWORD flags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

  // No class GUID with DIGCF_DEVICEINTERFACE is rejected, with the system's error code.
  EXPECT_EQ(get_class_devs(nullptr, nullptr, nullptr, flags), INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  HDEVINFO list = get_class_devs(&hid_class, nullptr, nullptr, flags);
  ASSERT_NE(list, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  // A cbSize one byte short is rejected with ERROR_INVALID_USER_BUFFER.
  data.cbSize = sizeof data - 1;
  EXPECT_FALSE(enumerate(list, nullptr, &hid_class, 0, &data));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  data.cbSize = sizeof data;
  // With the right size, the interface at index 0 is the board.
  ASSERT_TRUE(enumerate(list, nullptr, &hid_class, 0, &data));
  EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &hid_class, sizeof hid_class), 0);
  EXPECT_EQ(data.Flags, static_cast<DWORD>(SPINT_ACTIVE));
  EXPECT_FALSE(enumerate(list, nullptr, &hid_class, 1, &data));  // one device only
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

  DWORD required = 0;
  // Asking with no buffer gives the size needed in `required`.
  EXPECT_FALSE(detail_of(list, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  const std::string path = "\\\\.\\pipe\\vboard#" + stand_in.instance() +
                           "#board#vid_aaaa&pid_ef22&rev_0100";
  // Required = the offset of DevicePath, plus the path's characters, plus the terminating null.
  EXPECT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  std::vector<char> block(required);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block.data());
  // A wrong cbSize is rejected even with a buffer large enough.
  detail->cbSize = 1;
  EXPECT_FALSE(detail_of(list, &data, detail, required, nullptr, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  detail->cbSize = sizeof *detail;
  // The right cbSize with a buffer one byte short fails with the same size error as the query.
  EXPECT_FALSE(detail_of(list, &data, detail, required - 1, nullptr, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(detail_of(list, &data, detail, required, nullptr, nullptr));
  EXPECT_EQ(std::string(detail->DevicePath), path);

  // A list is a snapshot: the board unplugged later is still in it, a new list lacks it.
  stand_in.Ctl("unplug board");
  EXPECT_TRUE(enumerate(list, nullptr, &hid_class, 0, &data));
  EXPECT_TRUE(destroy(list));
  // A second destroy of the same list fails as an invalid handle, and so does using the list.
  EXPECT_FALSE(destroy(list));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(enumerate(list, nullptr, &hid_class, 0, &data));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A list made after the unplug is empty from index 0.
  list = get_class_devs(&hid_class, nullptr, nullptr, flags);
  EXPECT_FALSE(enumerate(list, nullptr, &hid_class, 0, &data));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(destroy(list));
}

TEST_F(StandInDlls, HidAnswersForTheBoardsPipesOnly) {
  BoardProcess stand_in(true);
  ASSERT_TRUE(stand_in.ok());
  // The hid entries use hidsys's own types and the HIDSYS_CALL convention, so their types are
  // spelled out here.
  auto* get_attributes =
      Entry<hidsys::Boolean HIDSYS_CALL(HANDLE, hidsys::HiddAttributes*)>(hid_, "HidD_GetAttributes");
  auto* get_preparsed = Entry<hidsys::Boolean HIDSYS_CALL(HANDLE, hidsys::PreparsedData*)>(
      hid_, "HidD_GetPreparsedData");
  auto* free_preparsed =
      Entry<hidsys::Boolean HIDSYS_CALL(hidsys::PreparsedData)>(hid_, "HidD_FreePreparsedData");
  auto* get_caps =
      Entry<std::int32_t HIDSYS_CALL(hidsys::PreparsedData, hidsys::HidpCaps*)>(hid_, "HidP_GetCaps");

  std::vector<std::string> paths;
  ASSERT_EQ(stand_in.Call("interfaces", &paths), "");
  ASSERT_EQ(paths.size(), 1u);
  // Access 0 opens the device for queries only, as the presence probe does.
  const HANDLE device = ::CreateFileA(paths[0].c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  hidsys::HiddAttributes attributes{};
  ASSERT_TRUE(get_attributes(device, &attributes));
  EXPECT_EQ(attributes.VendorID, kVendor);
  EXPECT_EQ(attributes.ProductID, kProduct);
  // The version matches the rev_0100 in the device path.
  EXPECT_EQ(attributes.VersionNumber, 0x0100);

  hidsys::PreparsedData preparsed = nullptr;
  ASSERT_TRUE(get_preparsed(device, &preparsed));
  hidsys::HidpCaps caps{};
  EXPECT_EQ(get_caps(preparsed, &caps), hidsys::kHidpStatusSuccess);
  EXPECT_EQ(caps.InputReportByteLength, board::kInputReportLength);
  EXPECT_EQ(caps.OutputReportByteLength, board::kLedReportLength);
  EXPECT_TRUE(free_preparsed(preparsed));
  // Preparsed data frees once; a second free fails, and the freed data is refused by HidP_GetCaps.
  EXPECT_FALSE(free_preparsed(preparsed));
  EXPECT_EQ(get_caps(preparsed, &caps), static_cast<std::int32_t>(0xC0110001));  // invalid data
  ::CloseHandle(device);

  // Handles on anything else: a file, an anonymous pipe, none.
  const HANDLE file = ::CreateFileA(WindowsPath(VBOARD_EXE).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE pipe_read = nullptr, pipe_write = nullptr;
  ASSERT_TRUE(::CreatePipe(&pipe_read, &pipe_write, nullptr, 0));
  // A file, the read end of an anonymous pipe, INVALID_HANDLE_VALUE and a null handle: none is a
  // board pipe.
  for (HANDLE other : {file, pipe_read, INVALID_HANDLE_VALUE, HANDLE{}}) {
    attributes = {};
    EXPECT_FALSE(get_attributes(other, &attributes)) << other;
    // A refused handle leaves the attributes as reset above, all zero.
    EXPECT_EQ(attributes.VendorID, 0);
    EXPECT_FALSE(get_preparsed(other, &preparsed)) << other;
  }
  // Only the three handles opened above are closed.
  for (HANDLE h : {file, pipe_read, pipe_write}) ::CloseHandle(h);
}

// The controller on the system's services, rescanning when a top-level window of the test gets
// the board's WM_DEVICECHANGE broadcast.
class Controller : public ::testing::Test {
 protected:
  // The window exists so the board's WM_DEVICECHANGE broadcast has a top-level window of this
  // process to reach.
  void SetUp() override {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = &Controller::WindowProc;
    window_class.hInstance = ::GetModuleHandleA(nullptr);
    window_class.lpszClassName = "StandInNotices";
    ::RegisterClassA(&window_class);
    // In a later test the class is already registered, so RegisterClassA fails unchecked and this
    // window uses the class already there.
    window_ = ::CreateWindowExA(0, "StandInNotices", "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                nullptr, window_class.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    ::SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  void TearDown() override {
    // The controller, which owns the notice source, is destroyed before the window.
    controller.reset();
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  // Static, so it finds the fixture through the window's user data set in SetUp.
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Only DBT_DEVNODES_CHANGED counts; every other message goes to the default procedure.
    if (message == WM_DEVICECHANGE && wparam == DBT_DEVNODES_CHANGED) {
      auto* self = reinterpret_cast<Controller*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
      ++self->broadcasts;
      // Each broadcast becomes one notice from the fake source, which is how the controller learns
      // of the change.
      self->notices->Notify();
      return TRUE;
    }
    return ::DefWindowProcA(window, message, wparam, lparam);
  }

  void Create() {
    auto source = std::make_unique<notify::FakeDeviceChangeSource>();
    // `notices` keeps a plain pointer to the source the controller now owns; it is valid only
    // while `controller` lives.
    notices = source.get();
    controller = std::make_unique<hidctl::TJvHidDeviceController>(invoker, hidsys::System(),
                                                                  std::move(source));
    controller->OnDeviceChange = [this](void*) { ++device_changes; };
    // Each report is recorded as its id followed by its data bytes, the same layout HidModule's
    // Read gives.
    controller->OnDeviceData = [this](hidctl::TJvHidDevice*, std::uint8_t id,
                                      const std::uint8_t* data, std::uint16_t size) {
      Bytes report{id};
      report.insert(report.end(), data, data + size);
      reports.push_back(report);
    };
    controller->OnDeviceDataError = [this](hidctl::TJvHidDevice*) { ++data_errors; };
  }

  // Serves window messages and the invoker until `done` holds; false once the patience runs out.
  bool PumpUntil(const std::function<bool()>& done) {
    // The unsigned tick subtraction stays right across GetTickCount's wrap.
    const DWORD start = ::GetTickCount();
    // Each pass sleeps up to 10 ms or until a message arrives, then serves every queued message
    // and the invoker's pending work.
    while (!done()) {
      if (::GetTickCount() - start > test_support::kPatienceMs) return false;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      MSG message;
      while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&message);
      invoker.RunPending();
    }
    return true;
  }

  // Checks out the board as Ketrel's enumeration handler does; null when it is not listed.
  hidctl::TJvHidDevice* CheckOutBoard() {
    hidctl::TJvHidDevice* board = nullptr;
    // Returning true continues the enumeration; the board is checked out by its index into
    // `board`.
    controller->OnEnumerate = [&](hidctl::TJvHidDevice* device, int index) {
      if (board::IsBoard(device->VendorID(), device->ProductID())) {
        controller->CheckOutByIndex(board, index);
      }
      return true;
    };
    controller->Enumerate();
    return board;
  }

  HWND window_ = nullptr;
  // The wake callback does nothing because the pump runs pending work on its own.
  ui::UiInvoker invoker{[] {}};  // the pump serves it every 10 ms
  notify::FakeDeviceChangeSource* notices = nullptr;
  std::unique_ptr<hidctl::TJvHidDeviceController> controller;
  int broadcasts = 0;
  int device_changes = 0;
  int data_errors = 0;
  std::vector<Bytes> reports;
};

TEST_F(Controller, ListsTheBoardItIsToldAboutReadsItAndWritesToIt) {
  BoardProcess stand_in(false);
  ASSERT_TRUE(stand_in.ok());
  Create();
  // Creating the controller gives a first device change before any board is plugged.
  ASSERT_TRUE(PumpUntil([&] { return device_changes == 1; }));
  EXPECT_EQ(CheckOutBoard(), nullptr);

  stand_in.Ctl("plug board");
  // The plug gives the second change; the broadcast count is printed when it does not come.
  ASSERT_TRUE(PumpUntil([&] { return device_changes == 2; })) << broadcasts << " broadcasts";
  hidctl::TJvHidDevice* device = CheckOutBoard();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->VersionNumber(), 0x0100);
  // Checking the board out opened its reading handle: the next report reaches it.
  stand_in.Ctl("temp board 400");
  ASSERT_TRUE(PumpUntil([&] { return !reports.empty(); })) << data_errors << " read errors";
  EXPECT_EQ(reports[0], (Bytes{0x00, 0x01, 0x90, 0x01}));
  const std::uint8_t leds[2] = {0x00, 0x21};
  std::uint32_t written = 0;
  // WriteFile reports the byte count through `written`.
  EXPECT_TRUE(device->WriteFile(leds, 2, written));
  EXPECT_EQ(written, 2u);
  ASSERT_TRUE(stand_in.WaitForLeds(1));
  EXPECT_EQ(stand_in.Leds(), std::vector<std::string>{"00 21"});

  stand_in.Ctl("unplug board");
  // The unplug reaches the controller through the broadcast, after which the checked-out device
  // counts as unplugged.
  ASSERT_TRUE(PumpUntil([&] { return !device->IsPluggedIn(); })) << broadcasts << " broadcasts";
  EXPECT_FALSE(device->WriteFile(leds, 2, written));
}

}  // namespace
}  // namespace e2e_windows
