#include "platform/ui/ui_invoker.hpp"

#include <utility>

namespace ui {

UiInvoker::UiInvoker(Wake wake) : ui_thread_(std::this_thread::get_id()), wake_(std::move(wake)) {}

bool UiInvoker::Invoke(const std::function<void()>& call) {
  if (OnUiThread()) {
    if (IsShutDown()) return false;
    call();
    return true;
  }
  Request request{&call};
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    queue_.push_back(Item{&request, {}});
  }
  wake_();
  // A request that was taken finishes even if the call itself shuts the invoker down; one still
  // queued is dropped by Shutdown(), which empties the queue. Either way nothing refers to it
  // once this wait is over.
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return request.done || (shut_down_ && !request.taken); });
  return request.done;
}

bool UiInvoker::Post(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    queue_.push_back(Item{nullptr, std::move(call)});
  }
  wake_();
  return true;
}

void UiInvoker::RunPending() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty() && !shut_down_) {
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.request) item.request->taken = true;
    lock.unlock();
    if (item.request) {
      (*item.request->call)();
    } else {
      item.posted();
    }
    lock.lock();
    if (item.request) {
      item.request->done = true;
      // Woken with the lock free, the caller goes on at once rather than wake only to wait for
      // the lock. The request is not touched again: its caller may return as soon as it sees it.
      lock.unlock();
      finished_.notify_all();
      lock.lock();
    }
  }
}

void UiInvoker::Shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  queue_.clear();
  finished_.notify_all();
}

bool UiInvoker::IsShutDown() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

}  // namespace ui
