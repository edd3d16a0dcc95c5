// Notices from another thread, reports from two boards, plug cycles, reads that fail for a while
// and destruction at any moment, all at once: run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

#include "tests/unit/hidctl/controller_fixture.hpp"

namespace hidctl::testing {
namespace {

using namespace std::chrono_literals;

// The feeder numbers its reports in 16 bits and a round may outlive the wrap at 65,536: a number
// comes after another when it lies less than half the range ahead of it.
constexpr bool ComesAfter(std::uint16_t later, std::uint16_t earlier) {
  const auto ahead = static_cast<std::uint16_t>(later - earlier);
  return ahead != 0 && ahead < 0x8000;
}
static_assert(ComesAfter(2, 0) && ComesAfter(1, 0xFFFF) && ComesAfter(2347, 55607));
static_assert(!ComesAfter(0, 2) && !ComesAfter(0xFFFF, 1) && !ComesAfter(55607, 2347) &&
              !ComesAfter(7, 7));

TEST(ControllerStress, ReportsNoticesAndPlugCyclesWhileTheUiThreadPumps) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    hidsys::FakeHidServices fake;
    const auto board = fake.AddBoard();
    fake.AddOtherDevices(1);
    const auto second_board = fake.AddBoard();
    UiLoop loop;
    ui::UiInvoker invoker([&] { loop.Wake(); });
    auto source = std::make_unique<notify::FakeDeviceChangeSource>();
    notify::FakeDeviceChangeSource* notices = source.get();
    auto controller = std::make_unique<TJvHidDeviceController>(invoker, fake, std::move(source));

    // UI thread only, like everything the handlers touch.
    std::map<TJvHidDevice*, std::uint16_t> last_sequence;
    int handed_over = 0;
    controller->OnDeviceChange = [&](void*) {
      controller->OnEnumerate = [&](TJvHidDevice* device, int index) {
        TJvHidDevice* board_device = nullptr;
        if (device->VendorID() == 0xAAAA) controller->CheckOutByIndex(board_device, index);
        return true;
      };
      controller->Enumerate();
    };
    controller->OnDeviceData = [&](TJvHidDevice* device, std::uint8_t, const std::uint8_t* data,
                                   std::uint16_t size) {
      ASSERT_TRUE(invoker.OnUiThread());
      ASSERT_EQ(size, 3);
      EXPECT_TRUE(device->IsPluggedIn()) << "a report after the device was marked unplugged";
      const auto sequence = static_cast<std::uint16_t>(data[1] | data[2] << 8);
      auto [last, fresh] = last_sequence.try_emplace(device, sequence);
      if (!fresh) {
        EXPECT_TRUE(ComesAfter(sequence, last->second))
            << "reports out of order: " << sequence << " after " << last->second;
      }
      last->second = sequence;
      ++handed_over;
    };

    std::atomic<bool> churning{true};
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      for (int sequence = 0; feeding; sequence = (sequence + 1) & 0xFFFF) {
        const auto low = static_cast<std::uint8_t>(sequence), high = static_cast<std::uint8_t>(sequence >> 8);
        fake.QueueInput(sequence % 2 ? board : second_board, {0x00, 0x01, low, high});
        std::this_thread::sleep_for(50us);
      }
    });
    std::thread notifier([&] {
      while (churning) {
        notices->Notify();
        std::this_thread::sleep_for(200us);
      }
    });
    std::thread plugger([&] {
      for (int cycle = 0; churning; ++cycle) {
        cycle % 2 ? fake.Replug(board) : fake.Unplug(board);
        // Now and then the second board fails its reads for a cycle.
        fake.FailReads(second_board, cycle % 16 == 0);
        notices->Notify();
        std::this_thread::sleep_for(3ms);
      }
    });

    // At least 150 ms of it, and until a report has come through, however slow the machine.
    const auto churned = std::chrono::steady_clock::now() + 150ms;
    loop.PumpUntil(invoker,
                   [&] { return handed_over > 0 && std::chrono::steady_clock::now() >= churned; });
    churning = false;
    notifier.join();
    plugger.join();
    // Once the churn ends, the second board is read again, after its retry delay at most.
    fake.FailReads(second_board, false);
    EXPECT_TRUE(loop.PumpUntil(invoker, [&] { return handed_over > 0; }));
    // Reports keep coming while the controller goes, from a UI thread that has stopped pumping
    // or, every other round, from an invoker that was shut down first.
    if (round % 2) invoker.Shutdown();
    controller.reset();
    invoker.RunPending();
    feeding = false;
    feeder.join();

    EXPECT_TRUE(fake.OpenHandles().empty());
    EXPECT_EQ(fake.LoadedLibraries(), 0);
  }
}

}  // namespace
}  // namespace hidctl::testing
