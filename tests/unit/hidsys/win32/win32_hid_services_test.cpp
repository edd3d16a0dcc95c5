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
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hid/hid.hpp"
#include "platform/hidsys/forwarding_services.hpp"
#include "protocol/board.hpp"

namespace {

using hidsys::Win32HidServices;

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

TEST(Win32HidServices, LibrariesComeFromTheSystemFolderOnly) {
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

// A pipe stands for a device: its synchronous reads block until bytes come, as a HID read
// blocks until a report comes.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() { ::CreatePipe(&read, &write, nullptr, 0); }
  ~Pipe() {
    if (read != nullptr) ::CloseHandle(read);
    ::CloseHandle(write);
  }
};

TEST(Win32HidServices, TransfersPassThroughAndACancelledHandleNeverReadsAgain) {
  Win32HidServices services;
  Pipe pipe;
  ASSERT_NE(pipe.read, nullptr);
  const std::uint8_t report[4] = {0x00, 0x01, 0x90, 0x01};
  std::uint32_t count = 0;
  ASSERT_TRUE(services.WriteFile(pipe.write, report, sizeof report, &count, nullptr));
  EXPECT_EQ(count, 4u);
  std::uint8_t buffer[4] = {};
  ASSERT_TRUE(services.ReadFile(pipe.read, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::memcmp(buffer, report, sizeof report), 0);

  // A read blocked with nothing to read returns once the handle is cancelled...
  std::atomic<int> result{-1};
  std::thread reader([&] {
    std::uint32_t read_count = 99;
    std::uint8_t read_buffer[4];
    result = services.ReadFile(pipe.read, read_buffer, sizeof read_buffer, &read_count, nullptr) ||
             read_count != 0;
  });
  ::Sleep(50);  // most likely inside the system by now; the cancel must work either way
  EXPECT_TRUE(services.CancelIoEx(pipe.read, nullptr));
  reader.join();
  EXPECT_EQ(result, 0);

  // ...and every later read fails at once, even with bytes waiting.
  ASSERT_TRUE(services.WriteFile(pipe.write, report, sizeof report, &count, nullptr));
  count = 99;
  EXPECT_FALSE(services.ReadFile(pipe.read, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // Writing is not affected, nor is the other end.
  EXPECT_TRUE(services.WriteFile(pipe.write, report, sizeof report, &count, nullptr));

  EXPECT_TRUE(services.CloseHandle(pipe.read));
  pipe.read = nullptr;
  EXPECT_FALSE(services.CancelIoEx(reinterpret_cast<hidsys::Handle>(0x7FF0), nullptr));
}

// Cancels land at every point of a reader's loop: before its read starts, while it is on its way
// into the system, inside it, and between two reads. Every reader must come out.
TEST(Win32HidServicesStress, EveryCancelEndsTheReaderWhereverItIs) {
  Win32HidServices services;
  for (int round = 0; round < 200; ++round) {
    Pipe pipe;
    ASSERT_NE(pipe.read, nullptr);
    std::atomic<int> reads{0};
    std::thread reader([&] {
      std::uint8_t buffer[2];
      std::uint32_t count = 0;
      while (services.ReadFile(pipe.read, buffer, sizeof buffer, &count, nullptr)) ++reads;
    });
    const std::uint8_t bytes[2] = {1, 2};
    std::uint32_t count = 0;
    for (int i = 0; i < round % 7; ++i) services.WriteFile(pipe.write, bytes, 2, &count, nullptr);
    for (int i = 0; i < round % 5; ++i) std::this_thread::yield();
    ASSERT_TRUE(services.CancelIoEx(pipe.read, nullptr));
    reader.join();
    EXPECT_LE(reads, round % 7);
    services.CloseHandle(pipe.read);
    pipe.read = nullptr;
  }
}

}  // namespace
