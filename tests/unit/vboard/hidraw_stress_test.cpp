// Many threads on the sandbox's nodes at once: readers, a writer, a sender, and a device that
// comes and goes. Run under ThreadSanitizer; the order of the reports each reader sees must hold.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/unit/vboard/sandbox_fixture.hpp"

namespace vboard {
namespace {

class HidrawStressTest : public SandboxTest {};

// Three readers on hidraw0 check that the 16-bit sequence in each temperature report keeps rising.
// Meanwhile a writer sends 300 outputs and another thread plugs and unplugs hidraw1, all while
// 2000 reports go out.
TEST_F(HidrawStressTest, ReportsKeepTheirOrderWhileDevicesComeAndGo) {
  ASSERT_EQ(board().Plug(DeviceConfig{}), "");
  DeviceConfig other;
  other.name = "other";
  other.hidraw = 1;
  ASSERT_EQ(board().Plug(other), "");

  constexpr int kReports = 2000;
  constexpr int kWrites = 300;
  std::atomic<int> readers_open = 0;
  std::vector<int> out_of_order(3, 0), received(3, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      const int fd = ::open("/dev/hidraw0", O_RDWR | O_CLOEXEC);
      // The counter goes up even when the open fails, so the main thread's wait below cannot hang.
      ++readers_open;
      if (fd < 0) return;
      int last = -1;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A poll timeout just loops; only a failed read ends a reader.
        if (::poll(&p, 1, 1000) <= 0) continue;
        std::uint8_t buffer[4];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) break;  // EIO once the board is unplugged
        const int sequence = buffer[1] | (buffer[2] << 8);
        // A repeated or lower number counts as out of order, while a gap does not.
        out_of_order[r] += sequence <= last;
        last = sequence;
        ++received[r];
      }
      ::close(fd);
    });
  }
  threads.emplace_back([&] {
    const int fd = ::open("/dev/hidraw0", O_WRONLY | O_CLOEXEC);
    for (int i = 0; i < kWrites; ++i) {
      // The second byte is masked to 0 to 63.
      const std::uint8_t report[2] = {0x00, static_cast<std::uint8_t>(i & 0x3F)};
      EXPECT_EQ(::write(fd, report, sizeof report), 2);
    }
    ::close(fd);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      const int fd = ::open("/dev/hidraw1", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      // Results of Send, Unplug and Replug are ignored. The non-blocking read may also find
      // nothing queued (EAGAIN) or a failed device (EIO), and either is accepted.
      board().Send("other", {0x01, 0x00, 0x00});
      std::uint8_t buffer[4];
      if (fd >= 0 && ::read(fd, buffer, sizeof buffer) < 0) {
        EXPECT_TRUE(errno == EAGAIN || errno == EIO);
      }
      board().Unplug("other");
      board().Replug("other");
      if (fd >= 0) ::close(fd);
    }
  });
  while (readers_open < 3) std::this_thread::yield();
  for (int i = 0; i < kReports; ++i) ASSERT_EQ(board().SendTemperature("board", i), "");
  // Gives the readers time to drain their queues before the unplug ends their reads with an error.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(board().Unplug("board"), "");
  for (auto& thread : threads) thread.join();

  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(out_of_order[r], 0) << "reader " << r;
    EXPECT_GT(received[r], 0) << "reader " << r;
  }
  // Every write from the writer thread must reach the board's log, none lost to the traffic on
  // hidraw1.
  EXPECT_EQ(board().Outputs("board")->size(), static_cast<std::size_t>(kWrites));
}

}  // namespace
}  // namespace vboard
