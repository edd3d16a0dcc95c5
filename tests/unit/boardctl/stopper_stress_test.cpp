// The stopper against reads in progress: a stop from another thread, at any moment of a read,
// ends it promptly and for good, and never reaches a connection that was detached and closed.
#include "boardctl/stopper.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/hidsys/fake/fake_hid_services.hpp"

namespace boardctl {
namespace {

using namespace std::chrono_literals;

TEST(StopperStress, StopEndsReadsFromAnyThreadAtAnyMoment) {
  hidsys::FakeHidServices fake;
  hidsys::ScopedSystem scope(fake);
  const auto board = fake.AddBoard();
  const std::string path = "fakehid#" + std::to_string(board);
  for (int round = 0; round < 200; ++round) {
    Stopper stopper;
    auto connection = boards::Connection::Open(path);
    ASSERT_TRUE(connection);
    std::thread feeder([&] {
      for (int i = 0; i < round % 7; ++i) fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
    });
    // Stopped by the timer in some rounds, by another thread in the others.
    std::thread stopping;
    if (round % 2 == 0) {
      stopper.StopAt(std::chrono::steady_clock::now() + std::chrono::microseconds(round * 5));
    } else {
      stopping = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(round * 5));
        stopper.Stop();
      });
    }
    stopper.Attach(&*connection);
    std::array<std::uint8_t, 64> buffer{};
    while (connection->Read(buffer)) {
    }
    EXPECT_TRUE(stopper.stopped());
    EXPECT_FALSE(stopper.Sleep(1h));  // returns at once once stopped
    stopper.Detach();
    connection.reset();
    feeder.join();
    if (stopping.joinable()) stopping.join();
  }
}

}  // namespace
}  // namespace boardctl
