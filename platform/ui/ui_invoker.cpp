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

bool UiInvoker::RunPending() {
  // As many calls as are queued now: those queued meanwhile wait for the next round, so that a
  // thread that keeps posting (a storm of device notices) never keeps the UI thread in here.
  std::size_t budget = 0;
  {
    std::lock_guard lock(mutex_);
    budget = queue_.size();
  }
  for (; budget > 0; --budget) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || shut_down_) return false;
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.request) item.request->taken = true;
    }
    if (item.request) {
      (*item.request->call)();
      {
        std::lock_guard lock(mutex_);
        item.request->done = true;
      }
      // Woken with the lock free, the caller goes on at once rather than wake only to wait for
      // the lock. The request is not touched again: its caller may return as soon as it sees it.
      finished_.notify_all();
    } else {
      item.posted();
    }
    // A posted call and what it captured are destroyed here, without the lock: a destructor may
    // post again.
  }
  std::lock_guard lock(mutex_);
  return !queue_.empty() && !shut_down_;
}

void UiInvoker::Shutdown() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(queue_);
  }
  finished_.notify_all();
  // Destroyed without the lock, as a destructor of what a call captured may post (and be
  // refused).
}

bool UiInvoker::IsShutDown() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

}  // namespace ui
