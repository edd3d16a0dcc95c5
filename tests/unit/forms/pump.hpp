// Serves a form application's UI thread from a test, as its loop would, until something holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/forms/application.hpp"
#include "tests/wait_until.hpp"

namespace forms::testing {

// Handles the application's messages and handed-over calls until `done` holds; false once the
// tests' patience runs out.
inline bool PumpUntil(TApplication& app, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    app.ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void PumpFor(TApplication& app, std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  PumpUntil(app, [&] { return std::chrono::steady_clock::now() >= end; });
}

}  // namespace forms::testing
