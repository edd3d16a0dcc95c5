// Many threads handing text changes to the Win32 toolkit's UI thread while it waits for events,
// then a shut-down in the middle of it. Runs under Wine (no ThreadSanitizer there).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gadgets/win32/win32_toolkit.hpp"
#include "pyrola/window.hpp"
#include "tests/unit/gadgets/toolkit_stress_support.hpp"

namespace gadgets::win32 {
namespace {

constexpr int kWriters = 6;

// Each writer owns one button state text and writes a counter into it.
int GadgetOf(int writer) { return pyrola::ButtonStateText(writer + 1); }

TEST(Win32ToolkitStress, ThreadsSetTextsWhileTheUiThreadWaitsThenShutdownReleasesThem) {
  for (int round = 0; round < 3; ++round) {
    Win32Toolkit toolkit;
    pyrola::BuildWindow(toolkit);
    toolkit.HideWindow(pyrola::kWindow, false);
    toolkit.AddWindowTimer(pyrola::kWindow, pyrola::kPresenceTimer, 5);

    constexpr int kChanges = 100;
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 1; i <= kChanges; ++i) {
          toolkit.SetGadgetText(GadgetOf(t), std::to_string(i).c_str());
          toolkit.SetGadgetText(pyrola::kTemperatureField, std::to_string(i).c_str());
        }
        ++finished;
        // Then on, into the shut-down, each time pausing as long as the call took: a queue that
        // is never empty holds back the system's timer messages, and with them the UI thread's
        // events, and a slow machine (or emulation) serves each call late.
        while (!stop) {
          const auto start = std::chrono::steady_clock::now();
          toolkit.SetGadgetText(pyrola::kTemperatureField, "late");
          std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
              std::chrono::milliseconds(1), std::chrono::steady_clock::now() - start));
        }
      });
    }
    while (finished < kWriters) toolkit.WaitWindowEvent();
    // Every change was carried out, the last of each writer last.
    for (int t = 0; t < kWriters; ++t) {
      EXPECT_EQ(toolkit.GetGadgetText(GadgetOf(t)), std::to_string(kChanges));
    }
    for (int tick = 0; tick < 5; ++tick) toolkit.WaitWindowEvent();
    toolkit.Shutdown();
    stop = true;
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(toolkit.GadgetHandle(pyrola::kTemperatureField), nullptr);
  }
}

TEST(Win32ToolkitStress, DestroyingTheToolkitWaitsForTheCallersItReleases) {
  auto toolkit = std::make_unique<Win32Toolkit>();
  pyrola::BuildWindow(*toolkit);
  testing::ExpectDestructionReleasesWaitingCallers(std::move(toolkit));
}

}  // namespace
}  // namespace gadgets::win32
