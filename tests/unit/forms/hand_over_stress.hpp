// Calls handed to a running application loop from other threads while the main form closes:
// each runs on the UI thread, none is lost between two waits of the loop, and the callers still
// waiting when the loop ends are released.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/forms/application.hpp"

namespace forms::testing {

// `call` runs on the UI thread for each hand-over; the main form closes once half have run.
inline void RunWhileHandingOver(TApplication& app, const std::function<void(int)>& call) {
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 500;
  std::atomic<int> ran = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        const bool done = app.Invoker().Invoke([&] {
          EXPECT_TRUE(app.Invoker().OnUiThread());
          call(++ran);
        });
        if (!done) ++refused;
      }
    });
  }
  std::thread closer([&] {
    while (ran < kThreads * kCallsEach / 2) std::this_thread::yield();
    app.Invoker().Post([&] { app.MainForm()->Close(); });
  });
  app.Run();
  for (auto& thread : threads) thread.join();
  closer.join();
  EXPECT_GE(ran, kThreads * kCallsEach / 2);
  EXPECT_EQ(ran + refused, kThreads * kCallsEach);
}

}  // namespace forms::testing
