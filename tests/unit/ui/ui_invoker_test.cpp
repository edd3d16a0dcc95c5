#include "platform/ui/ui_invoker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/unit/returns_within.hpp"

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

// A call that serves the queue itself, as a modal loop inside it does, and then shuts the invoker
// down: its own caller stays waiting until the call has ended, whatever ran nested meanwhile.
TEST(UiInvoker, NestedServingReleasesACallerOnlyOnceItsOwnCallHasEnded) {
  UiLoop loop;
  ui::UiInvoker invoker([&] { loop.Wake(); });
  std::atomic<bool> outer_returned{false};
  std::atomic<bool> outer_ended{false};
  std::atomic<bool> inner_ran{false};
  bool outer_result = false, inner_result = false;
  std::thread inner_caller;
  std::thread outer_caller([&] {
    outer_result = invoker.Invoke([&] {
      inner_caller = std::thread([&] { inner_result = invoker.Invoke([&] { inner_ran = true; }); });
      while (!inner_ran) loop.Pump(invoker);
      invoker.Shutdown();
      // A caller released now would return at once: give it the chance.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (!outer_returned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_FALSE(outer_returned) << "released while its call still ran";
      outer_ended = true;
    });
    EXPECT_TRUE(outer_ended);
    outer_returned = true;
  });
  while (!outer_returned) loop.Pump(invoker);
  outer_caller.join();
  inner_caller.join();
  EXPECT_TRUE(outer_result);
  EXPECT_TRUE(inner_result);
}

// Callers hand over calls that serve the queue again, up to three levels deep, while the UI thread
// shuts down in the middle of one: every caller released with true saw its call end, every one
// released with false saw it never start.
TEST(UiInvoker, NestedServingAndShutdownUnderLoad) {
  UiLoop loop;
  ui::UiInvoker invoker([&] { loop.Wake(); });
  constexpr int kThreads = 4, kCalls = 300, kShutdownAfter = kThreads * kCalls / 2;
  std::atomic<int> started{0};
  int depth = 0;  // UI thread only
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Owned by this frame, written by the UI thread: read back race-free only if the caller
        // is released after the call has ended.
        bool began = false, ended = false;
        const bool ran = invoker.Invoke([&] {
          began = true;
          const int order = ++started;
          ++depth;
          if (depth < 3 && (order + t) % 3 == 0) invoker.RunPending();
          if (order == kShutdownAfter) invoker.Shutdown();
          --depth;
          ended = true;
        });
        EXPECT_EQ(began, ran);
        EXPECT_EQ(ended, ran);
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread joiner([&] {
    for (auto& w : workers) w.join();
    done = true;
    loop.Wake();
  });
  while (!done) loop.Pump(invoker);
  joiner.join();
  EXPECT_GE(started, kShutdownAfter);
  EXPECT_TRUE(invoker.IsShutDown());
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

// State captured by a posted call that posts again when it is destroyed, as an object handing
// its own clean-up to the UI thread does. Whether the call was run or dropped, it is destroyed
// without the invoker's lock held; the post it makes then is taken or refused like any other.
TEST(UiInvoker, CallWhoseCapturedStatePostsFromItsDestructorIsDestroyedWithoutTheLock) {
  struct Outcome {
    bool ran = false;
    std::optional<bool> clean_up_posted;  // set when the captured state is destroyed
    bool clean_up_ran = false;
  };
  class PostsWhenDestroyed {
   public:
    PostsWhenDestroyed(ui::UiInvoker& invoker, Outcome& outcome)
        : invoker_(invoker), outcome_(outcome) {}
    ~PostsWhenDestroyed() {
      outcome_.clean_up_posted = invoker_.Post([&o = outcome_] { o.clean_up_ran = true; });
    }

   private:
    ui::UiInvoker& invoker_;
    Outcome& outcome_;
  };

  for (const bool shut_down_first : {false, true}) {
    SCOPED_TRACE(shut_down_first ? "dropped at shutdown" : "run, then destroyed");
    Outcome outcome;
    // On a thread of its own, which is then the invoker's UI thread, so that a deadlock fails
    // the test rather than hang it.
    testing_support::ExpectReturnsWithin(std::chrono::seconds(10), "serving and shutting down",
                                         [&] {
      ui::UiInvoker invoker([] {});
      auto state = std::make_shared<PostsWhenDestroyed>(invoker, outcome);
      ASSERT_TRUE(invoker.Post([state = std::move(state), &outcome] { outcome.ran = true; }));
      if (shut_down_first) invoker.Shutdown();
      // The clean-up, posted while the first round ran, runs in the next.
      EXPECT_EQ(invoker.RunPending(), !shut_down_first);
      EXPECT_FALSE(invoker.RunPending());
      invoker.Shutdown();
    });
    EXPECT_EQ(outcome.ran, !shut_down_first);
    ASSERT_TRUE(outcome.clean_up_posted.has_value()) << "the captured state was not destroyed";
    EXPECT_EQ(*outcome.clean_up_posted, !shut_down_first);
    EXPECT_EQ(outcome.clean_up_ran, !shut_down_first);
  }
}

}  // namespace
