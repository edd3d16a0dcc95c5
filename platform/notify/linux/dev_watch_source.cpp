/*
 * Watches the device folder with inotify and, where udevd runs, a udev monitor filtered to hidraw,
 * from one thread that polls both plus a stop eventfd. Start() opens what it can and fails only
 * when neither source or the eventfd opens. Stop() writes the eventfd, joins the thread and only
 * then closes the descriptors, so they are never closed under a running poll. Each wake-up drains
 * every readable descriptor and calls rescan_ at most once.
 */
#include "platform/notify/linux/dev_watch_source.hpp"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace notify {
namespace {

// Only folder entries whose names begin with this count as changes; other nodes come and go in the
// same folder.
constexpr std::string_view kNodePrefix = "hidraw";

}  // namespace

DevWatchSource::DevWatchSource(Options options) : options_(std::move(options)) {}

DevWatchSource::~DevWatchSource() { Stop(); }

bool DevWatchSource::Start(Callback rescan) {
  if (thread_.joinable()) return false;
  const bool watching_dir = OpenInotify();
  const bool watching_udev = OpenUdevMonitor();
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // One source is enough, but the eventfd is required: without it Stop() could never wake the
  // thread.
  if ((!watching_dir && !watching_udev) || stop_fd_ < 0) {
    CloseAll();
    return false;
  }
  // Set before the thread starts, so Run() reads it without a lock.
  rescan_ = std::move(rescan);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DevWatchSource::Stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of overflow; the thread wakes on it at its next poll.
  [[maybe_unused]] const ssize_t written = write(stop_fd_, &one, sizeof one);
  thread_.join();
  CloseAll();
  // Cleared only after the join, so no callback can still be running on it.
  rescan_ = nullptr;
}

bool DevWatchSource::OpenInotify() {
  if (options_.dev_dir.empty()) return false;
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return false;
  constexpr std::uint32_t kMask = IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (inotify_add_watch(inotify_fd_, options_.dev_dir.c_str(), kMask) < 0) {
    close(inotify_fd_);
    inotify_fd_ = -1;
    return false;
  }
  return true;
}

bool DevWatchSource::OpenUdevMonitor() {
  if (access(options_.udev_control.c_str(), F_OK) != 0) return false;
  udev_ = udev_new();
  if (udev_ == nullptr) return false;
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_ == nullptr ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    udev_unref(udev_);
    udev_ = nullptr;
    return false;
  }
  return true;
}

void DevWatchSource::CloseAll() {
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
  monitor_ = nullptr;
  udev_ = nullptr;
  for (int* fd : {&inotify_fd_, &stop_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void DevWatchSource::Run() {
  // A negative fd is skipped by poll(): that is how a missing or broken source drops out.
  pollfd fds[] = {
      {stop_fd_, POLLIN, 0},
      {inotify_fd_, POLLIN, 0},
      {monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1, POLLIN, 0},
  };
  for (;;) {
    if (poll(fds, std::size(fds), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping wins even when other descriptors are readable too: their pending changes are not
    // reported.
    if (fds[0].revents != 0) return;
    bool changed = false;
    for (std::size_t i = 1; i < std::size(fds); ++i) {
      if (fds[i].revents == 0) continue;
      // Index 1 is inotify and index 2 the udev monitor; index 0, the stop eventfd, was handled
      // above.
      const Drained drained = i == 1 ? DrainInotify() : DrainUdevMonitor();
      changed |= drained.relevant;
      // POLLERR alone is no reason: the udev monitor's socket raises it when it overflowed, and
      // the drain reads that error like a message.
      if (drained.broken || (fds[i].revents & POLLNVAL) != 0) fds[i].fd = -1;
    }
    if (changed) rescan_();
  }
}

DevWatchSource::Drained DevWatchSource::DrainInotify() {
  Drained result;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    // Reads until EAGAIN, so poll() does not wake again for events already seen.
    const ssize_t got = read(inotify_fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      result.broken = errno != EAGAIN;
      return result;
    }
    if (got == 0) {
      result.broken = true;
      return result;
    }
    constexpr auto kHeader = static_cast<ssize_t>(sizeof(inotify_event));
    for (ssize_t at = 0; at + kHeader <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      // A record whose name runs past the bytes read ends the scan of this buffer.
      if (at + kHeader + static_cast<ssize_t>(event.len) > got) break;
      const char* name = buffer + at + kHeader;
      // The name is padded with NULs up to len; strnlen drops the padding, so "hidraw3" with len
      // 16 gives a 7-character view.
      const std::string_view node(name, strnlen(name, event.len));
      // A queue overflow means events were lost, so it always counts as a change.
      if ((event.mask & IN_Q_OVERFLOW) != 0 || node.starts_with(kNodePrefix)) result.relevant = true;
      at += kHeader + static_cast<ssize_t>(event.len);
    }
  }
}

DevWatchSource::Drained DevWatchSource::DrainUdevMonitor() {
  Drained result;
  // The monitor's socket does not block; the filter lets only hidraw devices through.
  for (;;) {
    // Cleared so that the errno tested below belongs to this receive.
    errno = 0;
    if (udev_device* device = udev_monitor_receive_device(monitor_)) {
      udev_device_unref(device);
      result.relevant = true;
    } else if (errno == ENOBUFS) {
      // The socket overflowed and messages were lost. Reading the error cleared it.
      result.relevant = true;
    } else if (errno != EINTR) {
      // EAGAIN means the socket is drained; any other error marks the monitor broken, and Run()
      // stops polling it.
      result.broken = errno != EAGAIN;
      return result;
    }
  }
}

}  // namespace notify
