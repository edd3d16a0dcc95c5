#include "platform/ui/ui_invoker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A stand-in UI thread: its "event wait" runs RunPending() whenever it is woken.
class UiLoop {
 public:
  void Wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_one();
  }
  // Waits for a wake-up (or a short while) and serves what is queued.
  void Pump(ui::UiInvoker& invoker) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return woken_; });
      woken_ = false;
    }
    invoker.RunPending();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

TEST(UiInvoker, RunsCallsOnTheUiThreadInOrderWhileCallersWait) {
  UiLoop loop;
  ui::UiInvoker invoker([&] { loop.Wake(); });
  const auto ui_thread = std::this_thread::get_id();

  constexpr int kThreads = 4, kCalls = 500;
  std::vector<std::vector<int>> seen(kThreads);  // written on the UI thread only
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        bool ran_on_ui = false;
        ASSERT_TRUE(invoker.Invoke([&] {
          ran_on_ui = std::this_thread::get_id() == ui_thread;
          seen[t].push_back(i);
        }));
        // The caller only returns once its call has run, so reading this is race-free.
        EXPECT_TRUE(ran_on_ui);
      }
      ++finished;
    });
  }
  while (finished < kThreads) loop.Pump(invoker);
  for (auto& w : workers) w.join();
  for (const auto& calls : seen) {
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls[i], i);
  }
}

TEST(UiInvoker, CallFromTheUiThreadRunsAtOnce) {
  ui::UiInvoker invoker([] { FAIL() << "no wake-up needed"; });
  int runs = 0;
  EXPECT_TRUE(invoker.Invoke([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST(UiInvoker, ShutdownReleasesWaitingCallersAndRefusesLaterOnes) {
  UiLoop loop;
  ui::UiInvoker invoker([&] { loop.Wake(); });
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!invoker.Invoke([&] { ++ran; })) ++refused;
      }
    });
  }
  // Serve a little, then shut down with callers still queued or about to queue.
  for (int i = 0; i < 20; ++i) loop.Pump(invoker);
  invoker.Shutdown();
  const int ran_at_shutdown = ran;
  for (auto& w : workers) w.join();  // would hang if a caller were not released
  EXPECT_EQ(ran, ran_at_shutdown);  // nothing ran after shut-down
  EXPECT_EQ(ran + refused, 800);
  invoker.RunPending();
  EXPECT_EQ(ran, ran_at_shutdown);
  EXPECT_FALSE(invoker.Invoke([&] { ++ran; }));
}

TEST(UiInvoker, CallThatShutsDownStillCompletesForItsCaller) {
  UiLoop loop;
  ui::UiInvoker invoker([&] { loop.Wake(); });
  std::atomic<bool> result{false};
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    result = invoker.Invoke([&] { invoker.Shutdown(); });
    returned = true;
  });
  while (!returned) loop.Pump(invoker);
  worker.join();
  EXPECT_TRUE(result);
}

TEST(UiInvoker, PostedCallsRunLaterInOrderWithInvokedOnes) {
  UiLoop loop;
  ui::UiInvoker invoker([&] { loop.Wake(); });
  std::vector<int> order;
  EXPECT_TRUE(invoker.Post([&] { order.push_back(1); }));
  EXPECT_TRUE(order.empty());  // not even from the UI thread does a post run at once
  std::thread worker([&] {
    invoker.Post([&] { order.push_back(2); });
    invoker.Invoke([&] { order.push_back(3); });
  });
  while (order.size() < 3) loop.Pump(invoker);
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  invoker.Shutdown();
  EXPECT_FALSE(invoker.Post([&] { order.push_back(4); }));
}

}  // namespace
