// For calls that a fault would keep from ever returning: the test fails on them instead of
// hanging until the test runner gives up.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace testing_support {

// Runs `call` on a thread of its own and fails the test when it has not returned within `limit`.
// Such a call can be neither joined nor left running on the test's objects, so the test program
// then ends at once, after the failure has been printed.
template <typename Call>
void ExpectReturnsWithin(std::chrono::milliseconds limit, const char* what, Call&& call) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread runner([&] {
    call();
    returned.set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " has not returned within " << limit.count() << " ms";
    std::fflush(stdout);
    std::_Exit(1);
  }
  runner.join();
}

}  // namespace testing_support
