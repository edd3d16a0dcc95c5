/*
 * Checks a toolkit that keeps windows, gadgets, fonts, timers, text changes and message boxes in
 * memory instead of drawing them, and whose events come from a script the test fills. Before each
 * test the fixture opens one invisible window, 0, with four gadgets numbered 0 to 3: a label, a
 * field, a frame and a check box. Tests read state back through the Find and Get queries, queue
 * events with Click and TickTimer, and drain them with WaitWindowEvent, which reports a close once
 * the script is used up. Calls from other threads wait until the thread that reads events or shows
 * message boxes carries them out, and Shutdown drops them.
 */
#include "platform/gadgets/headless/headless_toolkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

namespace gadgets {
namespace {

using namespace std::chrono_literals;

// A window with one gadget of each kind, numbered in creation order.
class HeadlessToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zero result means the object was refused, so each step must succeed before the next gadget
    // can be attached. kWindowInvisible leaves the window hidden, which later tests rely on.
    ASSERT_NE(toolkit.OpenWindow(0, 0, 0, 230, 220, "Panel", kWindowInvisible), 0);
    ASSERT_NE(toolkit.TextGadget(0, 4, 4, 162, 16, "status", kTextCenter), 0);
    // The first argument is the gadget number; all four gadgets land in window 0, the last one
    // opened.
    ASSERT_NE(toolkit.StringGadget(1, 16, 24, 140, 40, "OFF", 0x801), 0);
    ASSERT_NE(toolkit.FrameGadget(2, 4, 70, 80, 144, "Frame"), 0);
    ASSERT_NE(toolkit.CheckBoxGadget(3, 20, 88, 50, 16, "Led 1"), 0);
  }

  HeadlessToolkit toolkit;
};

TEST_F(HeadlessToolkitTest, KeepsWhatWasBuilt) {
  const std::intptr_t font = toolkit.LoadFont(2, "Arial", 22, kFontBold);
  ASSERT_NE(font, 0);
  EXPECT_EQ(toolkit.FontID(2), font);
  // 29 is what CharacterHeight gives for 22 points at 96 dpi: 22 * 96 / 72 = 29.33, rounded to 29.
  EXPECT_EQ(toolkit.FindFont(2)->pixel_height, 29);
  toolkit.SetGadgetFont(1, font);
  toolkit.SetGadgetColor(1, kFrontColor, Rgb(0, 0, 223));
  toolkit.StickyWindow(0, true);
  toolkit.AddWindowTimer(0, 1, 400);

  const auto* field = toolkit.FindGadget(1);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->kind, GadgetKind::kString);
  EXPECT_EQ(field->window, 0);
  EXPECT_EQ(std::tie(field->x, field->y, field->width, field->height),
            std::make_tuple(16, 24, 140, 40));
  EXPECT_EQ(field->flags, 0x801u);
  EXPECT_EQ(field->font, font);
  // Rgb(0, 0, 223) is kept as 0xDF0000, with blue in the high byte, in the 0x00BBGGRR order.
  EXPECT_EQ(field->front_colour, 0xDF0000u);
  // A gadget that was never given a colour reads as nullopt, not as black.
  EXPECT_EQ(toolkit.FindGadget(0)->front_colour, std::nullopt);
  EXPECT_TRUE(toolkit.FindWindow(0)->sticky);
  EXPECT_TRUE(toolkit.FindWindow(0)->hidden);
  EXPECT_EQ(toolkit.TimerPeriod(0, 1), 400);
  // Only the field (1) and the check box (3) take the focus; the label and the frame stay out of
  // the tab order.
  EXPECT_EQ(toolkit.TabOrder(0), (std::vector<int>{1, 3}));

  toolkit.HideWindow(0, false);
  EXPECT_FALSE(toolkit.FindWindow(0)->hidden);
}

TEST_F(HeadlessToolkitTest, MissingObjectsAreIgnoredAndReadAsZero) {
  toolkit.SetGadgetText(42, "x");
  toolkit.SetGadgetColor(42, kFrontColor, 0);
  // 12345 was never returned by LoadFont, so the gadget keeps font 0, as the read at 67 shows.
  toolkit.SetGadgetFont(1, 12345);  // not a font handle
  toolkit.AddWindowTimer(7, 1, 400);
  EXPECT_EQ(toolkit.GetGadgetText(42), "");
  EXPECT_EQ(toolkit.GetGadgetState(42), 0);
  EXPECT_EQ(toolkit.FontID(9), 0);
  EXPECT_EQ(toolkit.FindGadget(1)->font, 0);
  EXPECT_EQ(toolkit.TimerPeriod(7, 1), 0);
  // Calls on missing gadgets leave no trace in the change log either.
  EXPECT_TRUE(toolkit.text_changes().empty());
  // An empty face name is refused with 0.
  EXPECT_EQ(toolkit.LoadFont(3, "", 10, 0), 0);

  HeadlessToolkit empty;
  // A gadget needs an open window to go into; a fresh toolkit has none.
  EXPECT_EQ(empty.TextGadget(0, 0, 0, 10, 10, "no window yet", 0), 0);
}

TEST_F(HeadlessToolkitTest, TextChangesAreKeptAndLogged) {
  toolkit.SetGadgetText(0, "Discovered device");
  // A null text is stored and logged as the empty string.
  toolkit.SetGadgetText(1, nullptr);
  EXPECT_EQ(toolkit.GetGadgetText(0), "Discovered device");
  EXPECT_EQ(toolkit.GetGadgetText(1), "");
  using Change = std::pair<int, std::string>;
  EXPECT_EQ(toolkit.text_changes(), (std::vector<Change>{{0, "Discovered device"}, {1, ""}}));
}

TEST_F(HeadlessToolkitTest, ScriptedEventsComeOutInOrderThenTheWindowCloses) {
  toolkit.AddWindowTimer(0, 1, 400);
  toolkit.HideWindow(0, false);
  // Ticks need a known timer on a visible window; that is why the window is shown first.
  EXPECT_TRUE(toolkit.TickTimer(0, 1));
  EXPECT_TRUE(toolkit.TickTimer(0, 1));  // absorbed by the tick still waiting
  // Timer 2 was never added, so its tick is refused.
  EXPECT_FALSE(toolkit.TickTimer(0, 2));
  EXPECT_TRUE(toolkit.Click(3));
  EXPECT_TRUE(toolkit.Click(1));
  // The label (0), the frame (2) and a missing gadget (99) take no clicks; only the field and the
  // check box do.
  EXPECT_FALSE(toolkit.Click(0));
  EXPECT_FALSE(toolkit.Click(2));
  EXPECT_FALSE(toolkit.Click(99));

  auto next = [&] {
    const Event event = toolkit.WaitWindowEvent();
    return std::make_tuple(event.type, event.window, event.number);
  };
  // One timer event comes out for the two ticks, followed by the clicks in the order they were
  // made.
  EXPECT_EQ(next(), std::make_tuple(EventType::kTimer, 0, 1));
  EXPECT_EQ(next(), std::make_tuple(EventType::kGadget, 0, 3));
  EXPECT_EQ(toolkit.GetGadgetState(3), 1);  // flipped before its event was read
  EXPECT_EQ(next(), std::make_tuple(EventType::kGadget, 0, 1));
  EXPECT_EQ(next(), std::make_tuple(EventType::kCloseWindow, 0, 0));  // script used up

  // A second click flips the check box back, from 1 to 0.
  EXPECT_TRUE(toolkit.Click(3));
  EXPECT_EQ(toolkit.GetGadgetState(3), 0);
}

TEST_F(HeadlessToolkitTest, HiddenWindowsTakeNoClicks) {
  // The window is still hidden from SetUp, so the click is refused and the state stays 0.
  EXPECT_FALSE(toolkit.Click(3));
  EXPECT_EQ(toolkit.GetGadgetState(3), 0);
}

TEST_F(HeadlessToolkitTest, MessageBoxesAreRecordedAndServeHandedOverCalls) {
  std::thread reader([&] {
    toolkit.SetGadgetText(1,
                          "25.0 \xB0"
                          "C");
  });
  // Only the boxes serve the UI thread here, so the reader returns once one of them has.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each message box returns 1 and serves any call that is waiting. The loop repeats until the
  // text arrives or 10 s pass, so a reader that starts waiting after the first box is served by a
  // later one.
  do {
    EXPECT_EQ(toolkit.MessageRequester("Panel", "No HID device", kMessageError), 1);
  } while (toolkit.GetGadgetText(1) !=
               "25.0 \xB0"
               "C" &&
           std::chrono::steady_clock::now() < deadline);
  reader.join();
  EXPECT_EQ(toolkit.GetGadgetText(1),
            "25.0 \xB0"
            "C");
  // Every box shown is recorded in order, so the first entry is the first call.
  ASSERT_FALSE(toolkit.messages().empty());
  EXPECT_EQ(toolkit.messages()[0].title, "Panel");
  EXPECT_EQ(toolkit.messages()[0].text, "No HID device");
  EXPECT_EQ(toolkit.messages()[0].flags, kMessageError);
}

TEST_F(HeadlessToolkitTest, OtherThreadsWaitForTheUiThread) {
  toolkit.HideWindow(0, false);
  // With an idle wait, WaitWindowEvent waits up to 10 s for the worker's click instead of closing
  // on the empty script. While it waits, it carries out the worker's text change.
  toolkit.SetIdleWait(10s);
  std::atomic<bool> text_set{false};
  std::thread worker([&] {
    toolkit.SetGadgetText(1, "25.0");
    text_set = true;  // only after the UI thread has carried the change out
    toolkit.Click(3);
  });
  const Event event = toolkit.WaitWindowEvent();
  worker.join();
  EXPECT_TRUE(text_set);
  EXPECT_EQ(event.type, EventType::kGadget);
  EXPECT_EQ(event.number, 3);
  EXPECT_EQ(toolkit.GetGadgetText(1), "25.0");
}

TEST_F(HeadlessToolkitTest, ShutdownReleasesWaitingCallersAndDropsLaterOnes) {
  std::atomic<bool> calling{false};
  std::atomic<int> results{-1};
  std::thread worker([&] {
    calling = true;
    // CallOnUiThread returns false when the call is dropped rather than carried out.
    results = toolkit.CallOnUiThread([] {}) ? 1 : 0;
  });
  while (!calling) std::this_thread::yield();
  toolkit.Shutdown();
  worker.join();
  EXPECT_EQ(results, 0);

  // Shutdown also removes every window and gadget, so later clicks and text changes find nothing.
  EXPECT_EQ(toolkit.FindWindow(0), nullptr);
  EXPECT_EQ(toolkit.FindGadget(1), nullptr);
  EXPECT_FALSE(toolkit.Click(3));
  std::thread late([&] { toolkit.SetGadgetText(1, "late"); });
  late.join();
  EXPECT_TRUE(toolkit.text_changes().empty());
  EXPECT_EQ(toolkit.WaitWindowEvent().type, EventType::kCloseWindow);
}

}  // namespace
}  // namespace gadgets
