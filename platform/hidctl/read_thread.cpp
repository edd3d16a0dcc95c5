#include "platform/hidctl/read_thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/ui/ui_invoker.hpp"

namespace hidctl {

// What the read thread shares with the UI thread. Calls handed to the UI thread hold it too, so a
// call that runs after Stop() finds `stop` set and does nothing.
struct ReadThread::Link {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;       // set by Stop(), on the UI thread
  bool delivered = false;  // the report in `buffer` has been handed over
  // The handle the thread opened, set only while `stop` is not: from then on Stop() cancels and
  // closes it, and the thread never closes it itself.
  hidsys::Handle handle = hidsys::kInvalidHandle;
  // Written by the read thread only while no hand-over is pending; read by the hand-over.
  std::vector<std::uint8_t> buffer;
  OnReport on_report;
  OnFailure on_failure;

  bool Stopped() {
    std::lock_guard lock(mutex);
    return stop;
  }
};

std::unique_ptr<ReadThread> ReadThread::Start(hidsys::Services& services, ui::UiInvoker& ui,
                                              Open open, std::uint16_t report_length,
                                              std::chrono::milliseconds delay,
                                              std::chrono::milliseconds idle_wait,
                                              OnReport on_report, OnFailure on_failure) {
  if (report_length == 0) return nullptr;
  auto link = std::make_shared<Link>();
  link->buffer.resize(report_length);
  link->on_report = std::move(on_report);
  link->on_failure = std::move(on_failure);
  std::unique_ptr<ReadThread> reader(new ReadThread(services, link));
  const bool open_now = delay <= std::chrono::milliseconds(0);
  if (open_now) link->handle = open();
  try {
    reader->thread_ = std::thread(Run, std::ref(services), std::ref(ui),
                                  open_now ? Open() : std::move(open), delay, idle_wait, link);
  } catch (const std::system_error&) {
    return nullptr;
  }
  return reader;
}

ReadThread::ReadThread(hidsys::Services& services, std::shared_ptr<Link> link)
    : services_(services), link_(std::move(link)) {}

ReadThread::~ReadThread() { Stop(); }

void ReadThread::Stop() {
  hidsys::Handle handle;
  {
    std::lock_guard lock(link_->mutex);
    link_->stop = true;
    handle = link_->handle;
  }
  link_->changed.notify_all();
  if (thread_.joinable()) {
    if (handle != hidsys::kInvalidHandle) services_.CancelIoEx(handle, nullptr);
    thread_.join();
  }
  handle = std::exchange(link_->handle, hidsys::kInvalidHandle);
  if (handle != hidsys::kInvalidHandle) services_.CloseHandle(handle);
}

void ReadThread::Run(hidsys::Services& services, ui::UiInvoker& ui, const Open& open,
                     std::chrono::milliseconds delay, std::chrono::milliseconds idle_wait,
                     const std::shared_ptr<Link>& link) {
  Link& shared = *link;
  hidsys::Handle handle = shared.handle;  // set before the thread started, if at all
  if (open) {
    {
      std::unique_lock lock(shared.mutex);
      if (shared.changed.wait_for(lock, delay, [&] { return shared.stop; })) return;
    }
    handle = open();
    std::unique_lock lock(shared.mutex);
    if (shared.stop) {
      lock.unlock();
      if (handle != hidsys::kInvalidHandle) services.CloseHandle(handle);
      return;
    }
    shared.handle = handle;
  }
  if (handle != hidsys::kInvalidHandle && !Read(services, ui, handle, idle_wait, link)) return;
  // The interface is gone, was replaced, or fails its reads: this thread ends here and the
  // controller decides what comes next. Retrying here would only spin.
  ui.Post([link] {
    if (!link->Stopped() && link->on_failure) link->on_failure();
  });
}

bool ReadThread::Read(hidsys::Services& services, ui::UiInvoker& ui, hidsys::Handle handle,
                      std::chrono::milliseconds idle_wait, const std::shared_ptr<Link>& link) {
  Link& shared = *link;
  const auto length = static_cast<std::uint32_t>(shared.buffer.size());
  for (;;) {
    std::fill(shared.buffer.begin(), shared.buffer.end(), 0);
    std::uint32_t got = 0;
    const bool ok = services.ReadFile(handle, shared.buffer.data(), length, &got, nullptr) != 0;

    std::unique_lock lock(shared.mutex);
    if (shared.stop) return false;
    if (!ok) return true;
    if (got == 0) {
      // Nothing to hand over; a backend that keeps doing this must not make the thread spin.
      shared.changed.wait_for(lock, idle_wait, [&] { return shared.stop; });
      continue;
    }
    shared.delivered = false;
    const auto size = static_cast<std::uint16_t>(std::min(got, length) - 1);
    lock.unlock();
    // Handed over with Post() and waited for here rather than with Invoke(): Stop() on the UI
    // thread must be able to end this wait, which it could not while the thread sat in Invoke()
    // waiting for that same UI thread. A call the invoker drops at its shut-down never runs, and
    // the wait then lasts until Stop().
    ui.Post([link, size] {
      if (link->Stopped()) return;
      link->on_report(link->buffer[0], link->buffer.data() + 1, size);
      {
        std::lock_guard done(link->mutex);
        link->delivered = true;
      }
      // Outside the lock, so that the woken thread does not at once wait for it.
      link->changed.notify_all();
    });
    lock.lock();
    shared.changed.wait(lock, [&] { return shared.delivered || shared.stop; });
    if (shared.stop) return false;
  }
}

}  // namespace hidctl
