// The reader thread against a UI thread that keeps changing its mind: choosing boards, swapping
// recordings, taking deliveries, while boards flood reports and come and go. Run under
// ThreadSanitizer; the checks are the order of what is handed over and that it all ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "platform/notify/fake/fake_source.hpp"
#include "trend/live.hpp"

namespace trend {
namespace {

using namespace std::chrono_literals;

TEST(LiveFeedStress, ChoicesRecordingsAndPlugsWhileBoardsFlood) {
  hidsys::FakeHidServices fake;
  hidsys::ScopedSystem scope(fake);
  const hidsys::FakeHidServices::InterfaceId boards[] = {fake.AddBoard(), fake.AddBoard()};
  auto notices = std::make_unique<notify::FakeDeviceChangeSource>();
  auto* notice = notices.get();
  LiveFeed feed(std::move(notices));
  feed.Start({});

  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::uint16_t raw[2] = {0, 0};
    while (!done) {
      for (int b = 0; b < 2; ++b) {
        // Each board counts up on its own: 0x0000.. and 0x4000..
        const std::uint16_t value = static_cast<std::uint16_t>((b << 14) | (raw[b]++ & 0x3FFF));
        fake.QueueInput(boards[b], {0x00, 0x01, static_cast<std::uint8_t>(value & 0xFF),
                                    static_cast<std::uint8_t>(value >> 8)});
      }
      std::this_thread::sleep_for(100us);
    }
  });
  std::thread plugs([&] {
    for (int i = 0; !done; ++i) {
      fake.Unplug(boards[i % 2]);
      notice->Notify();
      std::this_thread::sleep_for(3ms);
      fake.Replug(boards[i % 2]);
      notice->Notify();
      std::this_thread::sleep_for(7ms);
    }
  });

  const auto file = std::filesystem::temp_directory_path() / "trend_live_stress.csv";
  std::size_t reports = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    if (round % 7 == 0) {
      boards::Selector wanted;
      if (round % 3 != 0) wanted.path = fake.PathOf(boards[round % 2]);
      feed.Follow(wanted);
    }
    if (round % 11 == 0) {
      std::string reason;
      feed.Record(round % 2 ? Recorder::Create(file.string(), reason) : std::nullopt);
    }
    const auto delivery = feed.Take();
    // Within one stretch of one board, readings only go up.
    int last = -1;  // the previous reading of this stretch, if any
    std::size_t next_presence = 0;
    for (std::size_t i = 0; i < delivery.reports.size(); ++i) {
      while (next_presence < delivery.presence.size() &&
             delivery.presence[next_presence].before_report <= i) {
        ++next_presence;
        last = -1;
      }
      const auto& bytes = delivery.reports[i].bytes;
      ASSERT_EQ(bytes.size(), 4u);
      const std::uint16_t value = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
      // Later means less than half the 14-bit range ahead, so that the wrap is no reordering.
      if (last >= 0 && (last >> 14) == (value >> 14)) {
        const int ahead = (value - last) & 0x3FFF;
        EXPECT_TRUE(ahead > 0 && ahead < 0x2000) << last << " then " << value;
      }
      last = value;
    }
    reports += delivery.reports.size();
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  flood.join();
  plugs.join();
  feed.Stop();
  std::filesystem::remove(file);
  EXPECT_GT(reports, 0u);
}

}  // namespace
}  // namespace trend
