// Pyrola, the real binary, against the virtual board: what a person sees and what the board gets.
#include <chrono>
#include <thread>

#include "tests/e2e/harness.hpp"
#include "tests/wait_until.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Client-area positions of Pyrola's gadgets.
const Rect kStatus{4, 4, 162, 16};
const Rect kTemperature{22, 30, 126, 28};  // inside the focus frame, which would confuse OCR
const Rect kButtonStates{160, 88, 50, 116};  // the six state texts, one per row
constexpr int kLedX = 45;
constexpr int LedY(int k) { return 88 + 20 * (k - 1) + 8; }

class PyrolaE2e : public PanelTest {
 protected:
  void Start(bool board) { PanelTest::Start(PYROLA_BINARY, "Quelvo", board); }
};

TEST_F(PyrolaE2e, WindowAndStartTextsWithoutABoard) {
  Start(false);
  ExpectFixedCentredWindow(230, 220);
  // The window manager may mark the window a little after it is mapped.
  EXPECT_TRUE(
      test_support::WaitUntil([&] { return desktop.HasState(window, "_NET_WM_STATE_ABOVE"); }));

  EXPECT_EQ(WaitForText(kStatus, "No HID device"), "nohiddevice");
  EXPECT_EQ(Squeeze(desktop.Read(window, kTemperature)), "off");
  EXPECT_EQ(WaitForLines(kButtonStates, "upupupupupup"), "upupupupupup");
  EXPECT_TRUE(desktop.Screenshot(window, ArtifactsFolder() + "/pyrola.png"));
  EXPECT_EQ(Close(), 0);
}

TEST_F(PyrolaE2e, BoardAttachedAtStartIsShownWhenTheWindowFirstAppears) {
  Start(true);
  EXPECT_EQ(Squeeze(desktop.Read(window, kStatus)), "discovereddevice");
  EXPECT_EQ(Squeeze(desktop.Read(window, kTemperature)), "off");
  ASSERT_TRUE(run->WaitForOpens(2));  // a writing and a reading handle
  EXPECT_EQ(SendUntilNumber("temp board 400", kTemperature, "25.0"), "25.0");
  EXPECT_TRUE(desktop.Screenshot(window, ArtifactsFolder() + "/pyrola-board.png"));
}

TEST_F(PyrolaE2e, FollowsTheBoardThroughPlugReportsUnplugAndReplug) {
  Start(false);
  EXPECT_EQ(WaitForText(kStatus, "No HID device"), "nohiddevice");
  run->Ctl("plug board");
  EXPECT_EQ(WaitForText(kStatus, "Discovered device"), "discovereddevice");
  ASSERT_TRUE(run->WaitForOpens(2));
  EXPECT_EQ(SendUntilNumber("temp board 400", kTemperature, "25.0"), "25.0");

  const std::pair<int, const char*> shown[] = {
      {404, "25.3"}, {-1, "-0.1"}, {-799, "-49.9"}, {2000, "125.0"}};
  for (const auto& [raw, text] : shown) {
    run->Ctl("temp board " + std::to_string(raw));
    EXPECT_EQ(WaitForNumber(kTemperature, text), text) << raw;
  }
  // Out of the shown range: the field keeps 125.0. The button report sent after them shows when
  // they have all been taken.
  for (int raw : {2001, -800, -32768}) run->Ctl("temp board " + std::to_string(raw));
  run->Ctl("buttons board 0x2A");
  EXPECT_EQ(WaitForLines(kButtonStates, "downupdownupdownup"), "downupdownupdownup");
  EXPECT_EQ(NumberIn(desktop.Read(window, kTemperature)), "125.0");
  run->Ctl("buttons board 0xC0");
  EXPECT_EQ(WaitForLines(kButtonStates, "downdowndowndowndowndown"), "downdowndowndowndowndown");

  run->Ctl("unplug board");
  EXPECT_EQ(WaitForText(kStatus, "No HID device"), "nohiddevice");
  EXPECT_EQ(WaitForText(kTemperature, "OFF"), "off");
  EXPECT_EQ(Squeeze(desktop.Read(window, kButtonStates, true)), "downdowndowndowndowndown");

  run->Ctl("plug board");
  EXPECT_EQ(WaitForText(kStatus, "Discovered device"), "discovereddevice");
  ASSERT_TRUE(run->WaitForOpens(2));
  EXPECT_EQ(SendUntilNumber("temp board 512", kTemperature, "32.0"), "32.0");
  run->Ctl("buttons board 0x3F");
  EXPECT_EQ(WaitForLines(kButtonStates, "upupupupupup"), "upupupupupup");
}

TEST_F(PyrolaE2e, LedClicksReachTheBoardAsExactBytesAndClosingSendsNothing) {
  Start(true);
  ASSERT_TRUE(run->WaitForOpens(2));
  const std::pair<int, const char*> clicks[] = {{1, "00 01"}, {3, "00 05"}, {6, "00 25"}, {1, "00 24"}};
  std::size_t sent = 0;
  for (const auto& [led, bytes] : clicks) {
    desktop.Click(window, kLedX, LedY(led));
    ASSERT_TRUE(run->WaitForLeds(++sent)) << "Led " << led;
    EXPECT_EQ(run->Leds().back(), bytes) << "Led " << led;
  }
  EXPECT_EQ(Close(), 0);
  EXPECT_EQ(run->Leds().size(), sent);
}

TEST_F(PyrolaE2e, ClickWithoutABoardShowsTheMessageBoxAndTheBoxStaysToggled) {
  Start(false);
  EXPECT_EQ(WaitForText(kStatus, "No HID device"), "nohiddevice");
  desktop.Click(window, kLedX, LedY(2));
  std::vector<unsigned long> windows;
  for (int i = 0; i < 250 && windows.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    windows = desktop.WindowsTitled("Quelvo");
  }
  ASSERT_EQ(windows.size(), 2u) << "no message box";
  const unsigned long box = windows[0] == window ? windows[1] : windows[0];
  const Rect area = desktop.ClientArea(box);
  const std::string message = Squeeze(desktop.ReadUntil(
      box, {0, 0, area.width, area.height},
      [](const std::string& t) { return Squeeze(t).find("nohiddevice") != std::string::npos; },
      5s, true));
  EXPECT_NE(message.find("nohiddevice"), std::string::npos) << message;
  EXPECT_TRUE(desktop.Screenshot(box, ArtifactsFolder() + "/pyrola-message-box.png"));
  desktop.Key(box, "Return");
  for (int i = 0; i < 250 && desktop.WindowsTitled("Quelvo").size() > 1; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(desktop.WindowsTitled("Quelvo").size(), 1u);

  run->Ctl("plug board");
  EXPECT_EQ(WaitForText(kStatus, "Discovered device"), "discovereddevice");
  ASSERT_TRUE(run->WaitForOpens(2));
  EXPECT_TRUE(run->Leds().empty());       // finding the board sends nothing
  desktop.Click(window, kLedX, LedY(2));  // Led 2 was left checked; this clears it
  ASSERT_TRUE(run->WaitForLeds(1));
  EXPECT_EQ(run->Leds(), std::vector<std::string>{"00 00"});
}

// Two boards: the one Pyrola opened is pulled out while the other stays. Its dead handles are let
// go at the next tick, the stale reading goes, and the remaining board is read and written.
TEST_F(PyrolaE2e, PulledBoardIsReplacedByTheOneThatStays) {
  Start(true);
  ASSERT_TRUE(run->WaitForOpens(2));
  run->Ctl("plug second hidraw=5");
  EXPECT_EQ(SendUntilNumber("temp board 400", kTemperature, "25.0"), "25.0");
  EXPECT_EQ(run->Opens("second"), 0);

  run->Ctl("unplug board");
  ASSERT_TRUE(run->WaitForOpens(2, std::chrono::seconds(5), "second"));
  EXPECT_EQ(WaitForText(kTemperature, "OFF"), "off");
  EXPECT_EQ(WaitForText(kStatus, "Discovered device"), "discovereddevice");
  EXPECT_EQ(SendUntilNumber("temp second 512", kTemperature, "32.0"), "32.0");
  desktop.Click(window, kLedX, LedY(4));
  ASSERT_TRUE(run->WaitForLeds(1, std::chrono::seconds(5), "second"));
  EXPECT_EQ(run->Leds("second"), std::vector<std::string>{"00 08"});
  EXPECT_EQ(Close(), 0);
}

// A board that refuses every open is found first; a good board plugged in beside it is taken up
// at the next tick, without the refusing one going away.
TEST_F(PyrolaE2e, GoodBoardBesideARefusingOneIsTakenUp) {
  Start(false);
  run->Ctl("plug refusing hidraw=0 refuse");
  EXPECT_EQ(WaitForText(kStatus, "Discovered device"), "discovereddevice");
  run->Ctl("plug board hidraw=3");
  ASSERT_TRUE(run->WaitForOpens(2));
  EXPECT_EQ(SendUntilNumber("temp board 400", kTemperature, "25.0"), "25.0");
  desktop.Click(window, kLedX, LedY(1));
  ASSERT_TRUE(run->WaitForLeds(1));
  EXPECT_EQ(run->Leds(), std::vector<std::string>{"00 01"});
  EXPECT_EQ(Close(), 0);
}

// Reports too short for their kind change nothing on screen.
TEST_F(PyrolaE2e, ShortReportsChangeNothing) {
  Start(true);
  ASSERT_TRUE(run->WaitForOpens(2));
  EXPECT_EQ(SendUntilNumber("temp board 400", kTemperature, "25.0"), "25.0");
  run->Ctl("buttons board 0x2A");
  EXPECT_EQ(WaitForLines(kButtonStates, "downupdownupdownup"), "downupdownupdownup");
  for (const std::string report : {"01", "01 a0", "02", "02 15"}) run->Ctl("send board " + report);
  // A full report sent after them shows once they have all been taken.
  run->Ctl("buttons board 0x3F");
  EXPECT_EQ(WaitForLines(kButtonStates, "upupupupupup"), "upupupupupup");
  EXPECT_EQ(NumberIn(desktop.Read(window, kTemperature)), "25.0");
}

}  // namespace
}  // namespace e2e
