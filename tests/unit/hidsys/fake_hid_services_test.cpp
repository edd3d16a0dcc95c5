/*
 * Checks the fake HID services: blocked reads and each way they end, ignored cancels, handles that
 * stay dead after a cancel or an unplug, per-handle and per-interface report queues, query-only
 * handles, the detail query's size checks, and the counts of preparsed data and loaded libraries.
 * Open and Entry make calls the way a caller of the platform entries would. StartRead runs one
 * ReadFile on its own thread, so a test can wait with WaitForBlockedReads until the read blocks
 * inside the fake and then end it.
 */
#include "platform/hidsys/fake/fake_hid_services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

namespace hidsys {
namespace {

using ::testing::ElementsAre;

// Handles opened with this access can transfer reports; handles opened with access 0 are query
// handles, whose reads and writes fail.
constexpr std::uint32_t kReadWrite = kGenericRead | kGenericWrite;

// Opens the fake's own path for the interface, so every open targets a path the fake knows.
Handle Open(FakeHidServices& fake, FakeHidServices::InterfaceId id, std::uint32_t access) {
  return fake.CreateFileA(fake.PathOf(id).c_str(), access, 3, nullptr, kOpenExisting, 0, nullptr);
}

template <typename Fn>
Fn Entry(FakeHidServices& fake, const char* library, const char* name) {
  // Resolves an entry through its library's module; the tests assert the pointer is non-null
  // before they call it.
  return reinterpret_cast<Fn>(fake.GetProcAddress(fake.LoadLibraryA(library), name));
}

// Starts a 4-byte read on another thread; the future holds the bytes read, or -1 on failure.
std::future<int> StartRead(FakeHidServices& fake, Handle handle) {
  // A launch::async future runs on a real thread, so the read can block while the test thread ends
  // it. The lambda holds the fake by reference, so each test calls get() before its fake goes out
  // of scope.
  return std::async(std::launch::async, [&fake, handle] {
    std::uint8_t buffer[4];
    // The count starts at 99 so that a read which never sets it cannot pass for a plausible
    // result.
    std::uint32_t count = 99;
    return fake.ReadFile(handle, buffer, sizeof buffer, &count, nullptr) ? static_cast<int>(count)
                                                                         : -1;
  });
}

TEST(FakeHidServicesTest, BlockedReadEndsOnReportCancelCloseAndUnplug) {
  struct Case {
    const char* name;
    std::function<void(FakeHidServices&, FakeHidServices::InterfaceId, Handle)> end;
    int result;
  };
  // The report case queues 5 bytes into a 4-byte buffer, so the expected count of 4 also shows
  // that the copy stops at the buffer's length.
  const Case cases[] = {
      {"report", [](auto& f, auto id, Handle) { f.QueueInput(id, {0, 1, 2, 3, 4}); }, 4},
      {"cancel", [](auto& f, auto, Handle h) { f.CancelIoEx(h, nullptr); }, -1},
      {"close", [](auto& f, auto, Handle h) { f.CloseHandle(h); }, -1},
      {"unplug", [](auto& f, auto id, Handle) { f.Unplug(id); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake, so no handle, queued report or blocked read carries over into
    // the next case.
    FakeHidServices fake;
    auto board = fake.AddBoard();
    Handle handle = Open(fake, board, kReadWrite);
    auto read = StartRead(fake, handle);
    // Ends the read only once it is blocked inside the fake; otherwise the ending action could
    // come before the read and test a different path.
    ASSERT_TRUE(fake.WaitForBlockedReads(1));
    c.end(fake, board, handle);
    EXPECT_EQ(read.get(), c.result);
  }
}

TEST(FakeHidServicesTest, IgnoredCancelLeavesTheReadWaitingForAReport) {
  FakeHidServices fake;
  auto board = fake.AddBoard();
  // CancelIoEx still reports success (1) on this board, but the 50 ms timeout shows that the read
  // keeps waiting until a report arrives.
  fake.IgnoreCancel(board);
  Handle handle = Open(fake, board, kReadWrite);
  auto read = StartRead(fake, handle);
  ASSERT_TRUE(fake.WaitForBlockedReads(1));
  EXPECT_EQ(fake.CancelIoEx(handle, nullptr), 1);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  fake.QueueInput(board, {0, 1, 2, 3});
  EXPECT_EQ(read.get(), 4);
}

TEST(FakeHidServicesTest, CancelledOrUnpluggedHandleFailsLaterReadsEvenAfterReplug) {
  FakeHidServices fake;
  auto board = fake.AddBoard();
  Handle cancelled = Open(fake, board, kReadWrite);
  // The handle has no read pending when it is cancelled, yet its later read still fails. The
  // reports queued below are at hand, so the failures do not come from a lack of input.
  fake.CancelIoEx(cancelled, nullptr);
  Handle unplugged = Open(fake, board, kReadWrite);
  fake.Unplug(board);
  fake.Replug(board);
  fake.QueueInput(board, {0, 1, 2, 3});
  fake.QueueInput(board, {0, 1, 2, 3});
  EXPECT_EQ(StartRead(fake, cancelled).get(), -1);
  EXPECT_EQ(StartRead(fake, unplugged).get(), -1);
  std::uint8_t byte = 0;
  std::uint32_t count = 0;
  EXPECT_EQ(fake.WriteFile(unplugged, &byte, 1, &count, nullptr), 0);
  // A handle opened after the replug reads the reports queued on the interface.
  EXPECT_EQ(StartRead(fake, Open(fake, board, kReadWrite)).get(), 4);
}

TEST(FakeHidServicesTest, ReportsOnHandleComeFirstAndQueryHandlesCannotTransfer) {
  FakeHidServices fake;
  auto board = fake.AddBoard();
  Handle query = Open(fake, board, 0);
  Handle device = Open(fake, board, kReadWrite);
  fake.QueueInput(board, {0, 1});
  // Reports queued on a handle are read before reports queued on the interface: the device gets 3
  // bytes from its own queue, then 2 from the board's. The query handle fails even though reports
  // are waiting.
  fake.QueueInput(device, {0, 2, 2});
  EXPECT_EQ(StartRead(fake, query).get(), -1);
  EXPECT_EQ(StartRead(fake, device).get(), 3);
  EXPECT_EQ(StartRead(fake, device).get(), 2);
  fake.QueueInput(device, {});  // an empty report: nothing to copy, not even from its storage
  EXPECT_EQ(StartRead(fake, device).get(), 0);

  const std::uint8_t report[] = {0x00, 0x04};
  std::uint32_t written = 0;
  EXPECT_EQ(fake.WriteFile(query, report, 2, &written, nullptr), 0);
  EXPECT_EQ(fake.WriteFile(device, report, 2, &written, nullptr), 1);
  EXPECT_EQ(written, 2u);
  ASSERT_EQ(fake.Writes().size(), 1u);
  EXPECT_THAT(fake.Writes()[0].bytes, ElementsAre(0x00, 0x04));
  // The call log shows byte buffers in hex and pointer arguments only as ptr or null.
  EXPECT_EQ(fake.Calls().back().ToString(), "WriteFile(0x8, [00 04], 2, ptr, null)");
}

TEST(FakeHidServicesTest, DetailQueryInsistsOnPlatformSizes) {
  FakeHidServices fake;
  auto board = fake.AddBoard();
  auto enumerate = Entry<SetupDiEnumDeviceInterfacesFn>(fake, kSetupLibrary,
                                                        "SetupDiEnumDeviceInterfaces");
  auto detail = Entry<SetupDiGetDeviceInterfaceDetailAFn>(fake, kSetupLibrary,
                                                          "SetupDiGetDeviceInterfaceDetailA");
  ASSERT_TRUE(enumerate && detail);
  DevInfo list = fake.SetupDiGetClassDevsA(&kHidInterfaceClass, nullptr, nullptr,
                                           kDigcfPresent | kDigcfDeviceInterface);
  DeviceInterfaceData data{};
  // cbSize must equal the structure's size exactly; one byte less is refused.
  data.cbSize = sizeof data - 1;
  EXPECT_EQ(enumerate(list, nullptr, &kHidInterfaceClass, 0, &data), 0);
  data.cbSize = sizeof data;
  ASSERT_EQ(enumerate(list, nullptr, &kHidInterfaceClass, 0, &data), 1);
  EXPECT_EQ(enumerate(list, nullptr, &kHidInterfaceClass, 1, &data), 0);

  std::uint32_t required = 0;
  // A call without a buffer fails but fills in the required size: the path offset, plus the path,
  // plus its terminator.
  EXPECT_EQ(detail(list, &data, nullptr, 0, &required, nullptr), 0);
  const std::string path = fake.PathOf(board);
  ASSERT_EQ(required, kDetailPathOffset + path.size() + 1);

  std::vector<char> block(required);
  const std::uint32_t wrong_size = kDetailDataSize + 1;
  // The block's first 4 bytes carry a size field that must equal kDetailDataSize, and the block
  // must be at least the required size.
  std::memcpy(block.data(), &wrong_size, 4);
  EXPECT_EQ(detail(list, &data, block.data(), required, nullptr, nullptr), 0);
  std::memcpy(block.data(), &kDetailDataSize, 4);
  EXPECT_EQ(detail(list, &data, block.data(), required - 1, nullptr, nullptr), 0);
  ASSERT_EQ(detail(list, &data, block.data(), required, nullptr, nullptr), 1);
  EXPECT_EQ(std::string(block.data() + kDetailPathOffset), path);
  EXPECT_EQ(fake.SetupDiDestroyDeviceInfoList(list), 1);
  EXPECT_EQ(fake.OpenLists(), 0);
}

TEST(FakeHidServicesTest, CapsComeFromTheInterfaceAndPreparsedDataIsTracked) {
  FakeHidServices fake;
  auto board = fake.AddBoard();
  Module hid = fake.LoadLibraryA("HID.DLL");
  auto get = reinterpret_cast<HidD_GetPreparsedDataFn>(
      fake.GetProcAddress(hid, "HidD_GetPreparsedData"));
  auto caps_of = reinterpret_cast<HidP_GetCapsFn>(fake.GetProcAddress(hid, "HidP_GetCaps"));
  auto free = reinterpret_cast<HidD_FreePreparsedDataFn>(
      fake.GetProcAddress(hid, "HidD_FreePreparsedData"));
  ASSERT_TRUE(get && caps_of && free);
  PreparsedData data = nullptr;
  ASSERT_EQ(get(Open(fake, board, 0), &data), 1);
  HidpCaps caps{};
  EXPECT_EQ(caps_of(data, &caps), kHidpStatusSuccess);
  EXPECT_EQ(caps.InputReportByteLength, 4);
  EXPECT_EQ(caps.OutputReportByteLength, 2);
  EXPECT_EQ(fake.OpenPreparsedData(), 1);
  EXPECT_EQ(free(data), 1);
  EXPECT_EQ(fake.OpenPreparsedData(), 0);
  // Once freed, the data is no longer accepted by HidP_GetCaps, and the open count drops back to
  // 0.
  EXPECT_NE(caps_of(data, &caps), kHidpStatusSuccess);
  EXPECT_EQ(fake.FreeLibrary(hid), 1);
  EXPECT_EQ(fake.LoadedLibraries(), 0);
}

}  // namespace
}  // namespace hidsys
