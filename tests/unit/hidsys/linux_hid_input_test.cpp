// The Linux HID services' input, read from the virtual board's hidraw nodes (one report per read
// and hidraw's queue of 64 per open file, as the kernel's): a reader that keeps up gets every
// report in order, one that comes back late gets the newest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hidsys/linux/linux_hid_services.hpp"
#include "tests/unit/vboard/sandbox_fixture.hpp"

namespace vboard {
namespace {

using namespace std::chrono_literals;

// A reader's pause between reads, well past the stale limit: Pyrola's 100 ms and more.
constexpr auto kReaderPause = 200ms;
// A reader's pause after which the services take the node's reports off it (after 20 ms).
constexpr auto kPumpTakesOver = 25ms;

// The fixture's handle has a stale limit far longer than any test, so that the load of the machine
// never makes a reader here fall behind; the test of falling behind opens one with the real limit.
class LinuxHidInputTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(board().Plug(DeviceConfig{}), "");
    handle_ = Open(services_);
    ASSERT_NE(handle_, hidsys::kInvalidHandle);
  }
  void TearDown() override {
    if (handle_ != hidsys::kInvalidHandle) services_.CloseHandle(handle_);
    SandboxTest::TearDown();
  }

  static hidsys::Handle Open(hidsys::Services& services) {
    return services.CreateFileA("/dev/hidraw0", hidsys::kGenericRead | hidsys::kGenericWrite, 3,
                                nullptr, hidsys::kOpenExisting, 0, nullptr);
  }
  // Sends report number n (1 to 65535) as a temperature report.
  void Send(int n) { ASSERT_EQ(board().SendTemperature("board", n), ""); }
  // The number of the next report read, nullopt when the read fails.
  static std::optional<int> ReadNumber(hidsys::Services& services, hidsys::Handle handle) {
    std::uint8_t report[4] = {};
    std::uint32_t count = 0;
    if (!services.ReadFile(handle, report, sizeof report, &count, nullptr) || count != 4) {
      return std::nullopt;
    }
    return report[2] | report[3] << 8;
  }
  std::optional<int> ReadNumber() { return ReadNumber(services_, handle_); }

  hidsys::LinuxHidServices services_{hidsys::LinuxHidServices::Roots{}, std::chrono::hours(1)};
  hidsys::Handle handle_ = hidsys::kInvalidHandle;
};

TEST_F(LinuxHidInputTest, AReaderThatComesBackLateGetsTheNewestReport) {
  hidsys::LinuxHidServices services;
  const hidsys::Handle handle = Open(services);
  ASSERT_NE(handle, hidsys::kInvalidHandle);
  auto read_number = [&] { return ReadNumber(services, handle); };

  // Before the first read nobody takes reports off the node: fewer than hidraw queues wait there.
  for (int n = 1; n <= 40; ++n) Send(n);
  std::this_thread::sleep_for(kReaderPause);
  ASSERT_EQ(read_number(), 40);

  // From the first read on they are taken off the node between reads. A board floods at the pace
  // of a fast board, more than hidraw would queue: a reader that pauses between reads gets the
  // newest report at each, one sent before the read began or a later one.
  std::atomic<int> last_sent{40};
  std::thread flood([&] {
    for (int n = 41; n <= 1040; ++n) {
      Send(n);
      last_sent = n;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int pass = 0; pass < 4; ++pass) {
    std::this_thread::sleep_for(kReaderPause);
    const int sent_before = last_sent;
    EXPECT_GE(read_number().value_or(0), sent_before);
  }
  flood.join();
  // The board stops: the reader that comes back gets its last report, and nothing older after it.
  std::this_thread::sleep_for(kReaderPause);
  EXPECT_EQ(read_number(), 1040);
  Send(1041);
  EXPECT_EQ(read_number(), 1041);
  services.CloseHandle(handle);
}

// The input thread and the reader hand the node over to each other without losing or reordering a
// report.
TEST_F(LinuxHidInputTest, AReaderThatKeepsUpGetsEveryReportInOrder) {
  std::atomic<int> last{0};
  std::atomic<bool> in_order{true};
  std::thread reader([&] {
    for (int expected = 1; expected <= 3000; ++expected) {
      const auto n = ReadNumber();
      if (n != expected) {
        in_order = false;
        return;
      }
      last = expected;
      // Now and then a short pause, which the reader's next read makes up for itself, and now and
      // then one long enough for the services to take reports off the node between reads.
      if (expected % 7 == 0) std::this_thread::sleep_for(200us);
      if (expected % 97 == 0) std::this_thread::sleep_for(kPumpTakesOver);
    }
  });
  // Bursts of fewer reports than the ring holds, each once the reader has caught up.
  for (int sent = 0; sent < 3000 && in_order;) {
    const int burst = 1 + sent % 24;
    for (int k = 0; k < burst && sent < 3000; ++k) Send(++sent);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (last < sent && in_order && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(last, sent) << "the reader did not catch up";
  }
  reader.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(last, 3000);
}

// What was queued before the unplug is still read; then reads fail, and the handle's attribute
// query tells that its device is gone.
TEST_F(LinuxHidInputTest, AfterAnUnplugQueuedReportsAreReadThenReadsAndQueriesFail) {
  auto get_attributes = reinterpret_cast<hidsys::HidD_GetAttributesFn>(services_.GetProcAddress(
      services_.LoadLibraryA(hidsys::kHidLibrary), "HidD_GetAttributes"));
  hidsys::HiddAttributes attributes{};
  EXPECT_EQ(get_attributes(handle_, &attributes), 1);
  EXPECT_EQ(attributes.ProductID, 0xEF22);
  Send(1);
  ASSERT_EQ(ReadNumber(), 1);  // the first read: the node is watched from now on
  for (int n = 2; n <= 4; ++n) Send(n);
  ASSERT_EQ(board().Unplug("board"), "");
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(ReadNumber(), n);
  EXPECT_EQ(ReadNumber(), std::nullopt);
  EXPECT_EQ(ReadNumber(), std::nullopt);
  EXPECT_EQ(get_attributes(handle_, &attributes), 0);
}

}  // namespace
}  // namespace vboard
