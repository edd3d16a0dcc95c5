// The input thread and the buffers of readable handles, on fake nodes: a sequenced-packet socket
// pair gives one report per read and wakes epoll as a hidraw node does, and closing the board's
// end makes the node end. The thread's clock is the test's.
#include "platform/hidsys/linux/hidraw_input.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace hidsys {
namespace {

using namespace std::chrono_literals;
using Clock = InputBuffer::Clock;

// A board's node: the test sends on one end, the input thread reads the other.
class FakeNode {
 public:
  FakeNode() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    node_ = fds[0];
    board_ = fds[1];
  }
  ~FakeNode() {
    Unplug();
    ::close(node_);
  }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  int node() const { return node_; }
  // A report carrying the number n, 3 bytes as the board's; false when the node's queue is full
  // (a short one: a socket's queue of datagrams), as a hidraw node drops a report then.
  bool Send(int n) {
    const std::uint8_t report[3] = {0x01, static_cast<std::uint8_t>(n),
                                    static_cast<std::uint8_t>(n >> 8)};
    return ::send(board_, report, sizeof report, 0) == 3;
  }
  // Reads on the node end after what it still queues.
  void Unplug() {
    if (board_ >= 0) ::close(board_);
    board_ = -1;
  }
  // Whether the node still queues a report nobody took.
  bool Queued() const {
    std::uint8_t byte;
    return ::recv(node_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }

 private:
  int node_ = -1;
  int board_ = -1;
};

int Number(const InputBuffer::Report& report) { return report.bytes[1] | report.bytes[2] << 8; }

// The test's clock, read by the input thread.
class TestClock {
 public:
  InputThread::Now Now() {
    return [this] { return Clock::time_point{} + std::chrono::milliseconds(ms_.load()); };
  }
  void Set(int ms) { ms_ = ms; }

 private:
  std::atomic<int> ms_{0};
};

class InputTest : public ::testing::Test {
 protected:
  // Waits until the input thread has taken everything the node queued: the node is empty, and the
  // thread, which holds its lock while it reads a node, has let go of it.
  void WaitTaken(const FakeNode& node) {
    while (node.Queued()) std::this_thread::sleep_for(50us);
    thread_.Forget(-1);
  }

  TestClock clock_;
  InputThread thread_{clock_.Now()};
};

// A board sending every `period_ms` (0: all at once) and a reader that pauses `pause_ms` after
// each read, on the test's clock. Whatever the cadence, each read gets the oldest of the newest
// 32 reports sent by then that it has not had yet, stamped with the time it was sent.
TEST_F(InputTest, AReadGetsTheOldestOfTheNewest32AtAnyCadence) {
  struct Case {
    const char* name;
    int period_ms;
    int pause_ms;
    int reports;
  };
  const Case cases[] = {
      {"a reader that keeps up", 1, 0, 300},
      {"a reader slower than the board, back within a few milliseconds", 1, 5, 600},
      {"a reader that pauses 100 ms", 1, 100, 1000},
      {"a board slower than the reader", 10, 3, 100},
      {"a flood", 0, 0, 200},
      {"a flood, and a reader that pauses", 0, 2, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    auto buffer = std::make_shared<InputBuffer>();
    thread_.Watch(node.node(), buffer);
    int sent = 0;
    int last_read = 0;
    int reader_at = 0;  // when the reader reads next
    while (last_read < sent || sent < c.reports) {
      while (sent < c.reports && sent * c.period_ms <= reader_at) {
        clock_.Set(sent * c.period_ms);
        ASSERT_TRUE(node.Send(++sent));
        WaitTaken(node);
      }
      if (last_read == sent) {  // nothing kept: the read waits for the next report
        reader_at = sent * c.period_ms;
        continue;
      }
      const int expected = std::max(last_read + 1, sent - 31);
      const auto report = buffer->Take();
      ASSERT_TRUE(report);
      ASSERT_EQ(Number(*report), expected) << "read at " << reader_at << " ms, " << sent << " sent";
      EXPECT_EQ(report->arrived, Clock::time_point{} + (expected - 1) * c.period_ms * 1ms);
      last_read = expected;
      reader_at += c.pause_ms;
    }
    thread_.Forget(node.node());
  }
}

// The board gone while a read waits or between reads, the handle cancelled or closed while a read
// waits: each read that can get no report returns at once, and none after it gets one.
TEST_F(InputTest, ReadsEndWhenTheNodeEndsOrTheHandleIsCancelled) {
  enum class End { kUnplug, kCancel, kClose };
  struct Case {
    const char* name;
    End end;
    int queued;  // reports sent before the end, and read after it (unless cancelled)
  };
  const Case cases[] = {
      {"unplugged while a read waits", End::kUnplug, 0},
      {"unplugged with reports not yet read", End::kUnplug, 3},
      {"cancelled while a read waits", End::kCancel, 0},
      {"cancelled with reports not yet read", End::kCancel, 2},
      {"closed while a read waits", End::kClose, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    auto buffer = std::make_shared<InputBuffer>();
    thread_.Watch(node.node(), buffer);
    for (int n = 1; n <= c.queued; ++n) ASSERT_TRUE(node.Send(n));
    WaitTaken(node);
    std::future<std::optional<InputBuffer::Report>> waiting;
    if (c.queued == 0) {
      waiting = std::async(std::launch::async, [&] { return buffer->Take(); });
      EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << "a read with no report";
    }
    switch (c.end) {
      case End::kUnplug:
        node.Unplug();
        break;
      case End::kCancel:
        buffer->Cancel();
        break;
      case End::kClose:  // as CloseHandle: cancelled, and the node no longer read
        buffer->Cancel();
        thread_.Forget(node.node());
        break;
    }
    if (waiting.valid()) {
      EXPECT_EQ(waiting.get(), std::nullopt);
    }
    if (c.end == End::kUnplug) {
      for (int n = 1; n <= c.queued; ++n) EXPECT_EQ(Number(buffer->Take().value()), n);
    } else {
      ASSERT_TRUE(node.Send(99));  // a report at hand does not bring a cancelled handle back
      if (c.end == End::kClose) {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(node.Queued()) << "a closed handle's node was read";
      } else {
        WaitTaken(node);
      }
    }
    EXPECT_EQ(buffer->Take(), std::nullopt);
    EXPECT_EQ(buffer->Take(), std::nullopt);
    thread_.Forget(node.node());
  }
}

// A regular file, which epoll refuses, is read at once, and ends.
TEST_F(InputTest, ANodeThatCannotBeWaitedOnIsReadOnceAndEnds) {
  for (const std::vector<std::uint8_t>& contents :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x01, 0x2A, 0x00}}) {
    char path[] = "/tmp/hidraw-input-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::lseek(fd, 0, SEEK_SET);
    auto buffer = std::make_shared<InputBuffer>();
    thread_.Watch(fd, buffer);
    if (!contents.empty()) {
      EXPECT_EQ(buffer->Take().value().bytes, contents);
    }
    EXPECT_EQ(buffer->Take(), std::nullopt);
    thread_.Forget(fd);
    ::close(fd);
  }
}

// Boards flooding several nodes on the real clock, readers pausing at random, handles cancelled,
// closed and opened anew meanwhile: every reader gets its reports in order, none twice, and each
// read ends when its handle goes (ThreadSanitizer checks the rest).
TEST(InputStressTest, FloodsReadersAndHandlesComingAndGoing) {
  constexpr int kNodes = 3;
  InputThread thread;
  std::atomic<bool> stop = false;
  std::vector<std::thread> workers;
  for (int t = 0; t < kNodes; ++t) {
    workers.emplace_back([&, t] {
      std::minstd_rand random(t);
      while (!stop) {
        FakeNode node;
        auto buffer = std::make_shared<InputBuffer>();
        thread.Watch(node.node(), buffer);
        auto reader = std::async(std::launch::async, [&, seed = random()] {
          std::minstd_rand pauses(seed);
          int last = 0;
          while (auto report = buffer->Take()) {
            const int n = Number(*report);
            if (n <= last) return false;
            last = n;
            if (pauses() % 4 == 0)
              std::this_thread::sleep_for(std::chrono::microseconds(pauses() % 3000));
          }
          return true;
        });
        const int reports = 1 + static_cast<int>(random() % 400);
        for (int n = 1; n <= reports; ++n) {
          node.Send(n);
          if (random() % 8 == 0) std::this_thread::yield();
        }
        switch (random() % 3) {
          case 0:
            node.Unplug();
            break;
          case 1:
            buffer->Cancel();
            break;
          case 2:
            buffer->Cancel();
            thread.Forget(node.node());
            break;
        }
        EXPECT_EQ(reader.wait_for(10s), std::future_status::ready) << "a read did not end";
        EXPECT_TRUE(reader.get()) << "a report out of order or twice";
        thread.Forget(node.node());
      }
    });
  }
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& worker : workers) worker.join();
}

}  // namespace
}  // namespace hidsys
