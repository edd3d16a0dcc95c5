// The input reports of readable hidraw handles: one thread takes every report off the nodes as it
// comes, and each handle keeps the newest of them for its reads, as the system's HID class driver
// keeps a buffer per open handle.
//
// The rules, stated once:
//   - From a handle's open on, the input thread waits on its node together with every other
//     watched node (epoll) and an eventfd of its own, and takes each report off the node as soon
//     as the node has one, stamped with the time it took it. So no report waits in hidraw's queue
//     of 64 (which drops the newest once full), and a report's time is when it came, give or take
//     the thread's wake-up.
//   - An InputBuffer keeps the newest kCapacity reports, dropping the oldest, and hands them out
//     oldest first, each once: whatever its cadence, a reader gets reports in the order they came,
//     none twice, and none older than the newest kCapacity at the time of its read.
//   - A buffer is in one of three states and only ever moves down this list:
//       kOpen       reports may come; a read with none kept waits for one.
//       kEnded      the node said that none will come (the device is gone): the reports still
//                   kept are read, then every read fails at once.
//       kCancelled  CancelIoEx or CloseHandle: every read, waiting or later, fails at once.
//   - A read waits on its buffer's condition variable, never on the node, so a cancel ends it at
//     once. A buffer's mutex is held only to move a report in or out, never across a system call.
//   - The thread holds its own mutex while it reads a node (non-blocking) and Forget takes it, so
//     once Forget returns the node is read no more and may be closed.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

namespace hidsys {

class InputBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 32;

  struct Report {
    std::vector<std::uint8_t> bytes;  // as the node gave it
    Clock::time_point arrived;
  };

  // A report taken off the node; the oldest kept goes when the buffer is full. Ignored unless
  // the buffer is open.
  void Put(std::span<const std::uint8_t> bytes, Clock::time_point arrived);
  // The node gives no more reports.
  void End();
  // Ends every read, waiting or later, and lets go of the reports kept.
  void Cancel();

  // The oldest report kept, taken out; waits while none is kept and the buffer is open. Nothing
  // once cancelled, or once ended with none kept.
  std::optional<Report> Take();

 private:
  enum class State { kOpen, kEnded, kCancelled };

  std::mutex mutex_;
  std::condition_variable changed_;  // a report came, or the state moved
  State state_ = State::kOpen;
  std::array<Report, kCapacity> slots_;
  std::size_t first_ = 0;  // the oldest report's slot
  std::size_t count_ = 0;
};

class InputThread {
 public:
  using Now = std::function<InputBuffer::Clock::time_point()>;

  // `now` stamps the reports (tests give a clock of their own).
  explicit InputThread(Now now = InputBuffer::Clock::now);
  ~InputThread();  // stops the thread and lets go of the buffers
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  // The one the HID services share: started with the first instance and never stopped, as it
  // only ever waits while no report comes.
  static InputThread& Shared();

  // From now on takes the reports of the non-blocking node `fd` into `buffer`, until the node ends
  // or Forget. A node that cannot be waited on (a regular file) is read once, now, and ends.
  void Watch(int fd, std::shared_ptr<InputBuffer> buffer);
  // Stops reading `fd`; once this returns the node may be closed.
  void Forget(int fd);

 private:
  void Run();
  // Takes what the node has queued into its buffer; false once the node has ended. mutex_ held.
  bool Drain(int fd, InputBuffer& buffer);

  const Now now_;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: the thread is to end
  std::mutex mutex_;  // guards the two below, and is held while a node is read
  std::unordered_map<int, std::shared_ptr<InputBuffer>> buffers_;  // by node
  std::vector<std::uint8_t> scratch_;                              // one report being read
  std::thread thread_;
};

}  // namespace hidsys
