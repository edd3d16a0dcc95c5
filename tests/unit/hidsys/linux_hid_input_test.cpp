// The Linux HID services' input, read from the virtual board's hidraw nodes (one report per read
// and hidraw's queue of 64 per open file, as the kernel's): whatever its cadence, a reader gets
// reports in order, none twice, each among the newest 32 the board sent.
#include <gtest/gtest.h>

#include <algorithm>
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

// What a handle keeps for its reader.
constexpr int kKept = 32;
// How many reports the board may send while one travels from the node into its handle's buffer
// (a wake-up of the input thread), at 1,000 a second.
constexpr int kInFlight = 16;
// Long enough for a burst to reach the handle's buffer, on a machine busy with other work.
constexpr auto kSettle = 200ms;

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

  hidsys::LinuxHidServices services_;
  hidsys::Handle handle_ = hidsys::kInvalidHandle;
};

// Before the first read too: the newest 32 of a burst (one hidraw's queue holds), in order.
TEST_F(LinuxHidInputTest, AHandleKeepsTheNewest32FromItsOpenOn) {
  constexpr int kBurst = 60;
  for (int n = 1; n <= kBurst; ++n) Send(n);
  std::this_thread::sleep_for(kSettle);
  for (int n = kBurst - kKept + 1; n <= kBurst; ++n) ASSERT_EQ(ReadNumber(), n);
  Send(kBurst + 1);
  EXPECT_EQ(ReadNumber(), kBurst + 1);
}

// The board sends 1,000 reports a second while the reader is held after each read, as by a
// hand-over to a busy UI thread or Pyrola's pause: every report it gets came after the one before
// and is among the newest 32 sent when the read began, give or take those still on their way (the
// median is held to that, so that a moment of a busy machine's scheduling does not count); once
// the board stops, the reader gets the rest up to the last one sent.
TEST_F(LinuxHidInputTest, AReaderHeldAfterEachReadGetsTheNewest32InOrder) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
  };
  const Case cases[] = {{"a reader that keeps up", 0ms},
                        {"a reader held 5 ms per report", 5ms},
                        {"a reader that pauses 100 ms", 100ms}};
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> last_sent{sent};
    const int first = sent + 1;
    const int last = sent + 1000;
    std::thread board_thread([&] {
      for (int n = first; n <= last; ++n) {
        Send(n);
        last_sent = n;
        std::this_thread::sleep_for(1ms);
      }
    });
    int previous = sent;
    std::vector<int> lags;  // reports sent before each read began and after what it got
    while (previous < last) {
      const int sent_before = last_sent;
      const auto n = ReadNumber();
      ASSERT_TRUE(n);
      ASSERT_GT(*n, previous) << "a report out of order or twice";
      lags.push_back(sent_before - *n);
      previous = *n;
      std::this_thread::sleep_for(c.hold);
    }
    board_thread.join();
    std::sort(lags.begin(), lags.end());
    EXPECT_LT(lags[lags.size() / 2], kKept + kInFlight)
        << "reports behind the board; at most " << lags.back();
    sent = last;
  }
}

// A reader that keeps up, now and then held briefly, loses nothing and gets nothing out of order.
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
      // Now and then a short pause and now and then a longer one, which the bursts, each fewer
      // reports than a handle keeps, never outrun.
      if (expected % 7 == 0) std::this_thread::sleep_for(200us);
      if (expected % 97 == 0) std::this_thread::sleep_for(25ms);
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
  ASSERT_EQ(ReadNumber(), 1);
  for (int n = 2; n <= 4; ++n) Send(n);
  ASSERT_EQ(board().Unplug("board"), "");
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(ReadNumber(), n);
  EXPECT_EQ(ReadNumber(), std::nullopt);
  EXPECT_EQ(ReadNumber(), std::nullopt);
  EXPECT_EQ(get_attributes(handle_, &attributes), 0);
}

}  // namespace
}  // namespace vboard
