#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gadgets/fltk/fltk_toolkit.hpp"
#include "tests/unit/gadgets/fltk_test_support.hpp"
#include "tests/unit/gadgets/toolkit_stress_support.hpp"

namespace gadgets::fltk {
namespace {

using namespace gadgets::testing;

constexpr unsigned kShownWindow = kWindowScreenCentered | kWindowTitleBar | kWindowSystemMenu;

// Several toolkits, one after the other, in one process: the wakes a toolkit leaves behind land
// in the next one's event wait.
TEST(FltkToolkitStress, ThreadsSetTextsWhileTheUiThreadWaitsUntilShutdown) {
  for (int round = 0; round < 3; ++round) {
    FltkToolkit toolkit;
    BuildPanel(toolkit, kShownWindow);
    toolkit.AddWindowTimer(0, 1, 5);
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          toolkit.SetGadgetText(kFirstState + 2 * t, i % 2 ? "Up" : "Down");
          toolkit.SetGadgetText(kField, std::to_string(i).c_str());
          ++changes;
        }
      });
    }
    while (changes < 2000) toolkit.WaitWindowEvent();
    toolkit.Shutdown();  // releases the writers that wait; their later calls return at once
    stop = true;
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(toolkit.GadgetWidget(kField), nullptr);
  }
}

TEST(FltkToolkitStress, DestroyingTheToolkitWaitsForTheCallersItReleases) {
  auto toolkit = std::make_unique<FltkToolkit>();
  BuildPanel(*toolkit, kShownWindow);
  ExpectDestructionReleasesWaitingCallers(std::move(toolkit));
}

}  // namespace
}  // namespace gadgets::fltk
