// What every backend's toolkit must stand from other threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/gadgets/gadgets.hpp"

namespace gadgets::testing {

// Destroys `owner` on the UI thread while other threads wait in CallOnUiThread(), never served:
// the destructor must drop every call and wait until its caller has left the toolkit.
inline void ExpectDestructionReleasesWaitingCallers(std::unique_ptr<Toolkit> owner) {
  constexpr int kCallers = 8;
  Toolkit* toolkit = owner.get();
  std::atomic<int> started{0};
  std::atomic<int> dropped{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      ++started;
      if (!toolkit->CallOnUiThread([] {})) ++dropped;
    });
  }
  while (started < kCallers) std::this_thread::yield();
  // Time to get inside the call, where the toolkit must wait for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  owner.reset();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(dropped, kCallers);
}

}  // namespace gadgets::testing
