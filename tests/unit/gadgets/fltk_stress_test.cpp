#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gadgets/fltk/fltk_toolkit.hpp"
#include "tests/unit/gadgets/fltk_test_support.hpp"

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
  auto owner = std::make_unique<FltkToolkit>();
  FltkToolkit* toolkit = owner.get();
  BuildPanel(*toolkit, kShownWindow);
  std::atomic<int> started{0};
  std::atomic<int> dropped{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      ++started;
      if (!toolkit->CallOnUiThread([] {})) ++dropped;
    });
  }
  while (started < 8) std::this_thread::yield();
  // Time to get inside the call, where the toolkit must wait for them; never served.
  std::this_thread::sleep_for(200ms);
  owner.reset();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(dropped, 8);
}

}  // namespace
}  // namespace gadgets::fltk
