#include "platform/hidsys/linux/hidraw_input.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <utility>

namespace hidsys {
namespace {

// The largest report hidraw hands over (HID_MAX_BUFFER_SIZE).
constexpr std::size_t kMaxReportSize = 16 * 1024;
// The epoll key of the stop eventfd; a node's key is its descriptor.
constexpr std::uint64_t kStopKey = ~std::uint64_t{0};

}  // namespace

void InputBuffer::Put(std::span<const std::uint8_t> bytes, Clock::time_point arrived) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kOpen) return;
    if (count_ == kCapacity) {
      first_ = (first_ + 1) % kCapacity;
      --count_;
    }
    Report& slot = slots_[(first_ + count_++) % kCapacity];
    slot.bytes.assign(bytes.begin(), bytes.end());
    slot.arrived = arrived;
  }
  changed_.notify_all();
}

void InputBuffer::End() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kOpen) return;
    state_ = State::kEnded;
  }
  changed_.notify_all();
}

void InputBuffer::Cancel() {
  {
    std::lock_guard lock(mutex_);
    state_ = State::kCancelled;
    count_ = 0;
  }
  changed_.notify_all();
}

std::optional<InputBuffer::Report> InputBuffer::Take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ > 0 || state_ != State::kOpen; });
  if (count_ == 0) return std::nullopt;
  Report taken = std::move(slots_[first_]);
  first_ = (first_ + 1) % kCapacity;
  --count_;
  return taken;
}

InputThread::InputThread(Now now)
    : now_(std::move(now)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      scratch_(kMaxReportSize) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kStopKey;
  if (epoll_fd_ < 0 || stop_fd_ < 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &event) != 0) {
    // Without the thread no node can be waited on: each readable handle is ended at its open.
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    epoll_fd_ = -1;
    return;
  }
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "hid-input");
    Run();
  });
}

InputThread::~InputThread() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

InputThread& InputThread::Shared() {
  static InputThread& thread = *new InputThread;  // never destroyed: reads may outlive main
  return thread;
}

void InputThread::Watch(int fd, std::shared_ptr<InputBuffer> buffer) {
  std::lock_guard lock(mutex_);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = static_cast<std::uint64_t>(fd);
  if (epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    // Such a node is always ready: what it holds is taken now, and no more will come.
    Drain(fd, *buffer);
    buffer->End();
    return;
  }
  buffers_.insert_or_assign(fd, std::move(buffer));
}

void InputThread::Forget(int fd) {
  std::lock_guard lock(mutex_);
  if (buffers_.erase(fd) == 1) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void InputThread::Run() {
  epoll_event events[16];
  for (;;) {
    const int ready = ::epoll_wait(epoll_fd_, events, std::size(events), -1);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kStopKey) return;
      const int fd = static_cast<int>(events[i].data.u64);
      std::lock_guard lock(mutex_);
      // A node forgotten since the wait returned is passed over; one opened since under the same
      // descriptor is merely read a moment early.
      auto found = buffers_.find(fd);
      if (found != buffers_.end() && !Drain(fd, *found->second)) {
        // Left in the set, a node that ended would wake the thread for good.
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        buffers_.erase(found);
      }
    }
  }
}

bool InputThread::Drain(int fd, InputBuffer& buffer) {
  // Everything queued came by now.
  const auto now = now_();
  // At most a buffer's worth per wake-up, so that a node that never runs dry leaves the others
  // their turn; what it still has wakes the thread again at once.
  for (std::size_t taken = 0; taken < InputBuffer::kCapacity;) {
    const ssize_t n = ::read(fd, scratch_.data(), scratch_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {  // EIO once the device is gone, or end of file
      buffer.End();
      return false;
    }
    buffer.Put(std::span(scratch_).first(static_cast<std::size_t>(n)), now);
    ++taken;
  }
  return true;
}

}  // namespace hidsys
