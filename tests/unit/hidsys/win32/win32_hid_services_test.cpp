#include "platform/hidsys/win32/win32_hid_services.hpp"

// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on
extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hid/hid.hpp"
#include "platform/hidsys/forwarding_services.hpp"
#include "protocol/board.hpp"
#include "tests/unit/hidsys/win32/import_patch.hpp"
#include "tests/unit/returns_within.hpp"

namespace {

using namespace std::chrono_literals;
using hidsys::Win32HidServices;
using hidsys::testing::ImportPatch;
using testing_support::ExpectReturnsWithin;

// The real services, counting the lists and handles they hand out and take back.
class CountingServices final : public hidsys::ForwardingServices {
 public:
  explicit CountingServices(hidsys::Services& real) : ForwardingServices(real) {}

  int open_lists = 0;
  int open_handles = 0;

  hidsys::DevInfo SetupDiGetClassDevsA(const hidsys::Guid* interface_class, const char* enumerator,
                                       void* parent_window, std::uint32_t flags) override {
    hidsys::DevInfo list =
        inner().SetupDiGetClassDevsA(interface_class, enumerator, parent_window, flags);
    if (list != hidsys::kInvalidDevInfo) ++open_lists;
    return list;
  }
  hidsys::Bool SetupDiDestroyDeviceInfoList(hidsys::DevInfo list) override {
    const hidsys::Bool destroyed = inner().SetupDiDestroyDeviceInfoList(list);
    if (destroyed) --open_lists;
    return destroyed;
  }
  hidsys::Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share_mode,
                             hidsys::SecurityAttributes* security, std::uint32_t disposition,
                             std::uint32_t flags, hidsys::Handle template_file) override {
    hidsys::Handle handle = inner().CreateFileA(path, access, share_mode, security, disposition,
                                              flags, template_file);
    if (handle != hidsys::kInvalidHandle) ++open_handles;
    return handle;
  }
  hidsys::Bool CloseHandle(hidsys::Handle handle) override {
    const hidsys::Bool closed = inner().CloseHandle(handle);
    if (closed) --open_handles;
    return closed;
  }
};

struct Ids {
  USHORT vendor;
  USHORT product;
};

// The present HID interfaces' ids, read with the system's calls directly.
std::vector<Ids> PresentHidIds() {
  GUID hid_class;
  ::HidD_GetHidGuid(&hid_class);
  HDEVINFO list =
      ::SetupDiGetClassDevsA(&hid_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  std::vector<Ids> ids;
  if (list == INVALID_HANDLE_VALUE) return ids;
  SP_DEVICE_INTERFACE_DATA interface_data{};
  interface_data.cbSize = sizeof interface_data;
  for (DWORD index = 0;
       ::SetupDiEnumDeviceInterfaces(list, nullptr, &hid_class, index, &interface_data); ++index) {
    DWORD size = 0;
    ::SetupDiGetDeviceInterfaceDetailA(list, &interface_data, nullptr, 0, &size, nullptr);
    std::vector<char> block(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block.data());
    detail->cbSize = sizeof *detail;
    if (!::SetupDiGetDeviceInterfaceDetailA(list, &interface_data, detail, size, nullptr,
                                            nullptr)) {
      continue;
    }
    HANDLE device = ::CreateFileA(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) continue;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (::HidD_GetAttributes(device, &attributes)) {
      ids.push_back({attributes.VendorID, attributes.ProductID});
    }
    ::CloseHandle(device);
  }
  ::SetupDiDestroyDeviceInfoList(list);
  return ids;
}

std::string ModulePath(HMODULE module) {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(module, path, MAX_PATH);
  return path;
}

// A loader that does not know the LOAD_LIBRARY_SEARCH_* flags, as Windows 7's before its loader
// update: it refuses them as an invalid parameter.
HMODULE WINAPI LoaderWithoutSearchFlags(LPCSTR name, HANDLE file, DWORD flags);
const void* real_load_library = nullptr;

HMODULE WINAPI LoaderWithoutSearchFlags(LPCSTR name, HANDLE file, DWORD flags) {
  constexpr DWORD kSearchFlags = 0x00001F00;  // LOAD_LIBRARY_SEARCH_*
  if (flags & kSearchFlags) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return reinterpret_cast<decltype(&::LoadLibraryExA)>(real_load_library)(name, file, flags);
}

class Win32HidServicesLibraries : public ::testing::TestWithParam<bool> {};

TEST_P(Win32HidServicesLibraries, ComeFromTheSystemFolderOnly) {
  std::unique_ptr<ImportPatch> old_loader;
  if (GetParam()) {
    old_loader = std::make_unique<ImportPatch>(
        "kernel32.dll", "LoadLibraryExA", reinterpret_cast<const void*>(&LoaderWithoutSearchFlags));
    ASSERT_TRUE(old_loader->applied());
    real_load_library = old_loader->original();
  }
  Win32HidServices services;
  char system_folder[MAX_PATH] = {};
  ASSERT_NE(::GetSystemDirectoryA(system_folder, MAX_PATH), 0u);

  for (const char* name : {hidsys::kHidLibrary, hidsys::kSetupLibrary}) {
    hidsys::Module library = services.LoadLibraryA(name);
    ASSERT_NE(library, nullptr) << name;
    EXPECT_EQ(ModulePath(static_cast<HMODULE>(library)).rfind(system_folder, 0), 0u) << name;
    EXPECT_NE(services.FreeLibrary(library), 0) << name;
  }

  // The planted DLL is there for a plain load, and never for the services.
  HMODULE planted = ::LoadLibraryA("planted.dll");
  ASSERT_NE(planted, nullptr) << "the planted DLL is missing beside the test";
  ::FreeLibrary(planted);
  EXPECT_EQ(services.LoadLibraryA("planted.dll"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Loaders, Win32HidServicesLibraries, ::testing::Bool(),
                         [](const auto& test) {
                           return test.param ? "WithoutSearchFlags" : "OfThisSystem";
                         });

TEST(Win32HidServices, EntriesAreFoundByNameAndMissingOnesAreNull) {
  Win32HidServices services;
  hidsys::Module library = services.LoadLibraryA(hidsys::kHidLibrary);
  ASSERT_NE(library, nullptr);
  auto get_guid = reinterpret_cast<hidsys::HidD_GetHidGuidFn>(
      services.GetProcAddress(library, "HidD_GetHidGuid"));
  ASSERT_NE(get_guid, nullptr);
  hidsys::Guid guid{};
  get_guid(&guid);
  EXPECT_EQ(guid, hidsys::kHidInterfaceClass);
  EXPECT_EQ(services.GetProcAddress(library, "HidD_NoSuchEntry"), nullptr);
  services.FreeLibrary(library);
}

// The HID module's walk over the system's own HID devices (Wine lists a virtual mouse and
// keyboard): it finds them by their ids, never the absent board, and gives back every list and
// every handle it does not return.
TEST(Win32HidServices, TheWalkFindsPresentDevicesAndLeaksNothing) {
  const std::vector<Ids> present = PresentHidIds();
  ASSERT_FALSE(present.empty()) << "the system lists no HID device to walk over";
  for (const Ids& ids : present) {
    ASSERT_FALSE(ids.vendor == board::BOARD_VENDOR_ID &&
                 ids.product == board::BOARD_PRODUCT_ID);
  }

  Win32HidServices real;
  CountingServices services(real);
  hidsys::ScopedSystem scope(services);
  hid::HidOpenLibraries();
  ASSERT_NE(hid::HidLibrary(), nullptr);
  ASSERT_NE(hid::SetupLibrary(), nullptr);

  EXPECT_EQ(hid::HidDevicePresent(board::BOARD_PRODUCT_ID, board::BOARD_VENDOR_ID), 0);
  EXPECT_EQ(hid::HidOpenDevice(board::BOARD_PRODUCT_ID, board::BOARD_VENDOR_ID), 0u);
  EXPECT_EQ(services.open_lists, 0);
  EXPECT_EQ(services.open_handles, 0);

  const Ids& device = present.front();
  EXPECT_EQ(hid::HidDevicePresent(device.product, device.vendor), 1);
  EXPECT_EQ(services.open_handles, 0);
  const hid::HidHandle handle = hid::HidOpenDevice(device.product, device.vendor);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(services.open_handles, handle != 0 ? 1 : 0);
  EXPECT_NE(hid::HidClose(handle), 0);
  EXPECT_EQ(services.open_handles, 0);
  EXPECT_EQ(services.open_lists, 0);

  hid::HidCloseLibraries();
}

// A device the test serves: a message-mode named pipe, opened through the services as a device
// path is. A read on it blocks until the test sends a report, as a HID read blocks until one
// comes.
class PipeDevice {
 public:
  explicit PipeDevice(hidsys::Services& services) : services_(services) {
    static std::atomic<int> made{0};
    const std::string path = "\\\\.\\pipe\\hidsys-win32-test-" +
                             std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(made++);
    server_ = ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 64, 64,
                                 0, nullptr);
    handle = services.CreateFileA(path.c_str(), hidsys::kGenericRead | hidsys::kGenericWrite,
                                  hidsys::kFileShareRead | hidsys::kFileShareWrite, nullptr,
                                  hidsys::kOpenExisting, 0, nullptr);
  }
  ~PipeDevice() {
    if (handle != hidsys::kInvalidHandle) services_.CloseHandle(handle);
    ::CloseHandle(server_);
  }
  PipeDevice(const PipeDevice&) = delete;
  PipeDevice& operator=(const PipeDevice&) = delete;

  bool ok() const { return server_ != INVALID_HANDLE_VALUE && handle != hidsys::kInvalidHandle; }
  bool Send(const std::vector<std::uint8_t>& report) {
    DWORD count = 0;
    return ::WriteFile(server_, report.data(), static_cast<DWORD>(report.size()), &count,
                       nullptr) &&
           count == report.size();
  }
  // The next message the program wrote.
  std::vector<std::uint8_t> Received() {
    std::vector<std::uint8_t> message(64);
    DWORD count = 0;
    if (!::ReadFile(server_, message.data(), static_cast<DWORD>(message.size()), &count, nullptr)) {
      count = 0;
    }
    message.resize(count);
    return message;
  }
  // The bytes sent that no read has taken yet.
  DWORD Unread() const {
    DWORD available = 0;
    ::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr);
    return available;
  }

  hidsys::Handle handle = hidsys::kInvalidHandle;

 private:
  hidsys::Services& services_;
  HANDLE server_ = INVALID_HANDLE_VALUE;
};

// The system's cancels do nothing, as with a driver that ignores them: a read stays with the
// system until a report comes.
BOOL WINAPI IgnoredCancelIoEx(HANDLE, LPOVERLAPPED) { return TRUE; }
BOOL WINAPI IgnoredCancelSynchronousIo(HANDLE) { return TRUE; }

class IgnoredSystemCancels {
 public:
  bool applied() const { return io_ex_.applied(); }

 private:
  ImportPatch io_ex_{"kernel32.dll", "CancelIoEx",
                     reinterpret_cast<const void*>(&IgnoredCancelIoEx)};
  // Where the program imports it at all.
  ImportPatch synchronous_{"kernel32.dll", "CancelSynchronousIo",
                           reinterpret_cast<const void*>(&IgnoredCancelSynchronousIo)};
};

TEST(Win32HidServices, TransfersPassThroughAndACancelledHandleNeverReadsAgain) {
  Win32HidServices services;
  PipeDevice device(services);
  ASSERT_TRUE(device.ok());
  const std::vector<std::uint8_t> report = {0x00, 0x01, 0x90, 0x01};
  ASSERT_TRUE(device.Send(report));
  std::uint32_t count = 0;
  std::uint8_t buffer[4] = {};
  ASSERT_TRUE(services.ReadFile(device.handle, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4), report);
  const std::uint8_t leds[2] = {0x00, 0x05};
  ASSERT_TRUE(services.WriteFile(device.handle, leds, sizeof leds, &count, nullptr));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(device.Received(), std::vector<std::uint8_t>(leds, leds + 2));

  // A read blocked with nothing to read returns once the handle is cancelled...
  std::atomic<int> result{-1};
  std::thread reader([&] {
    std::uint32_t read_count = 99;
    std::uint8_t read_buffer[4];
    result =
        services.ReadFile(device.handle, read_buffer, sizeof read_buffer, &read_count, nullptr) ||
        read_count != 0;
  });
  ::Sleep(50);  // most likely inside the system by now; the cancel must work either way
  EXPECT_TRUE(services.CancelIoEx(device.handle, nullptr));
  reader.join();
  EXPECT_EQ(result, 0);

  // ...and every later read fails at once, even with a report waiting.
  ASSERT_TRUE(device.Send(report));
  count = 99;
  EXPECT_FALSE(services.ReadFile(device.handle, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // Writing is not affected.
  EXPECT_TRUE(services.WriteFile(device.handle, leds, sizeof leds, &count, nullptr));

  EXPECT_TRUE(services.CloseHandle(device.handle));
  device.handle = hidsys::kInvalidHandle;
  EXPECT_FALSE(services.CancelIoEx(reinterpret_cast<hidsys::Handle>(0x7FF0), nullptr));
}

// Pyrola's presence check cancels the reader's read on the UI thread. With a driver that ignores
// the cancel, the cancel must still return at once, and so must the read; the report that comes
// later lands in the services' own buffer, never in the caller's, which may be gone by then.
TEST(Win32HidServices, ACancelEndsTheReadAtOnceWhenTheDriverIgnoresIt) {
  Win32HidServices real;
  hidsys::ScopedSystem scope(real);
  IgnoredSystemCancels ignored;
  ASSERT_TRUE(ignored.applied());
  PipeDevice device(real);
  ASSERT_TRUE(device.ok());
  const auto handle = static_cast<hid::HidHandle>(reinterpret_cast<std::uintptr_t>(device.handle));

  std::uint8_t caller_buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  std::promise<int> count;
  std::future<int> returned = count.get_future();
  std::promise<void> checked;
  std::atomic<bool> reading{false};
  // The reader stays until the end: a thread that ends takes its reads in the system with it.
  std::thread reader([&] {
    reading = true;
    count.set_value(hid::HidRead(handle, caller_buffer, sizeof caller_buffer));
    checked.get_future().wait();
  });
  while (!reading) std::this_thread::yield();
  ::Sleep(50);  // most likely inside the system by now; either way the read must end

  ExpectReturnsWithin(20s, "HidCancel", [&] { EXPECT_NE(hid::HidCancel(handle), 0); });
  ExpectReturnsWithin(20s, "the reader's HidRead", [&] { returned.wait(); });
  EXPECT_EQ(returned.get(), 0);

  // The read given up on is still the system's: the first report goes to it, the second waits.
  ASSERT_TRUE(device.Send({0x00, 0x01, 0x90, 0x01}));
  ASSERT_TRUE(device.Send({0x00, 0x02, 0x2A, 0x00}));
  EXPECT_EQ(device.Unread(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(caller_buffer, caller_buffer + 4),
            std::vector<std::uint8_t>(4, 0xEE));
  EXPECT_EQ(hid::HidRead(handle, caller_buffer, sizeof caller_buffer), 0);
  checked.set_value();
  reader.join();
}

// A device that stops taking output: the test never reads its pipe, so once the pipe is full the
// system's write stays pending. Both panels write on their UI thread, so the write must fail
// within its bound (5 s), whether the system's cancel ends it or the driver ignores the cancel,
// and the window must then answer again. The device gets later output once it reads again.
TEST(Win32HidServices, AWriteTheDeviceNeverTakesFailsWithinItsBound) {
  for (const bool cancels_ignored : {false, true}) {
    SCOPED_TRACE(cancels_ignored ? "the driver ignores cancels" : "the cancel ends the write");
    std::unique_ptr<IgnoredSystemCancels> ignored;
    if (cancels_ignored) {
      ignored = std::make_unique<IgnoredSystemCancels>();
      ASSERT_TRUE(ignored->applied());
    }
    Win32HidServices services;
    PipeDevice device(services);
    ASSERT_TRUE(device.ok());
    const std::uint8_t leds[2] = {0x00, 0x05};

    // The window's thread writes until a write fails, then serves its messages.
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    std::atomic<bool> writing_over{false};
    int written = 0;
    DWORD error = 0;
    std::thread ui([&] {
      const HWND own = ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         nullptr, nullptr);
      made.set_value(own);
      std::uint32_t count = 0;
      while (written < 10000 &&
             services.WriteFile(device.handle, leds, sizeof leds, &count, nullptr)) {
        ++written;
      }
      error = ::GetLastError();
      writing_over = true;
      MSG message;
      while (::GetMessageA(&message, nullptr, 0, 0) > 0) ::DispatchMessageA(&message);
      ::DestroyWindow(own);
    });
    const HWND answering = window.get();
    ASSERT_NE(answering, nullptr);
    ExpectReturnsWithin(30s, "the write the device never takes", [&] {
      while (!writing_over) ::Sleep(10);
    });
    DWORD_PTR unused = 0;
    EXPECT_NE(::SendMessageTimeoutA(answering, WM_NULL, 0, 0, SMTO_NORMAL, 20000, &unused), 0u)
        << "the window does not answer";
    ::PostMessageA(answering, WM_QUIT, 0, 0);
    ui.join();
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 10000) << "no write was ever held up";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // Once the device takes output again, so does the handle.
    for (int i = 0; i < written; ++i) {
      ASSERT_EQ(device.Received(), std::vector<std::uint8_t>(leds, leds + 2));
    }
    std::uint32_t count = 0;
    ExpectReturnsWithin(30s, "a write once the device reads again", [&] {
      EXPECT_TRUE(services.WriteFile(device.handle, leds, sizeof leds, &count, nullptr));
    });
    EXPECT_EQ(count, 2u);
  }
}

// Cancels land at every point of a reader's loop: before its read starts, while it is on its way
// into the system, inside it, and between two reads. Every reader must come out, whether the
// system's cancel ends the read or only the services' own does.
class Win32HidServicesStress : public ::testing::TestWithParam<bool> {};

TEST_P(Win32HidServicesStress, EveryCancelEndsTheReaderWhereverItIs) {
  std::unique_ptr<IgnoredSystemCancels> ignored;
  if (GetParam()) {
    ignored = std::make_unique<IgnoredSystemCancels>();
    ASSERT_TRUE(ignored->applied());
  }
  Win32HidServices services;
  for (int round = 0; round < 200; ++round) {
    PipeDevice device(services);
    ASSERT_TRUE(device.ok());
    std::atomic<int> reads{0};
    std::thread reader([&] {
      std::uint8_t buffer[2];
      std::uint32_t count = 0;
      while (services.ReadFile(device.handle, buffer, sizeof buffer, &count, nullptr)) ++reads;
    });
    for (int i = 0; i < round % 7; ++i) device.Send({1, 2});
    for (int i = 0; i < round % 5; ++i) std::this_thread::yield();
    ExpectReturnsWithin(20s, "CancelIoEx",
                        [&] { EXPECT_TRUE(services.CancelIoEx(device.handle, nullptr)); });
    ExpectReturnsWithin(20s, "the reader", [&] { reader.join(); });
    EXPECT_LE(reads, round % 7);
  }
}

INSTANTIATE_TEST_SUITE_P(SystemCancels, Win32HidServicesStress, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Ignored" : "Honoured"; });

}  // namespace
