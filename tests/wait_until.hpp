// How tests wait for something that is to happen: they poll for it until a deadline that only a
// fault reaches. A passing test waits only as long as the thing takes, so the deadline can be
// generous: on a loaded machine, or with the 32-bit Windows programs under emulation, a program
// may take 15 s to show its window.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` every `interval` until it holds (true) or kPatience has passed (false). The last
// poll comes after the deadline, so that a test thread that slept past it still sees what came.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (done()) return true;
    if (late) return false;
    std::this_thread::sleep_for(interval);
  }
}

// kPatience for the system's own waits, in milliseconds.
inline constexpr unsigned long kPatienceMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count();

}  // namespace test_support
