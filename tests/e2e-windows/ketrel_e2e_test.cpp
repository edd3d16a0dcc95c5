// Ketrel.exe against the board stand-in: what a person sees and what the board gets.
#include <thread>

#include "tests/e2e-windows/panel.hpp"
#include "tests/wait_until.hpp"

namespace e2e_windows {
namespace {

using namespace std::chrono_literals;

// Ketrel's captions end in the degree sign as the single Latin-1 byte B0, not the UTF-8 pair that
// boardctl prints.
const std::string kDegrees = " \xB0" "C";

class KetrelE2e : public PanelTest {
 protected:
  void Start(bool board_at_start) {
    PanelTest::Start(KETREL_EXE, "Vindar Ketrel Sample  tav3", board_at_start);
  }
  // Controls by their place in the client area (group boxes at 16,80 and 112,80).
  HWND Label1() const { return At(18, 4).handle; }
  // Label2 (105x29 at 24,29) widens about its centre for a caption wider than it.
  HWND Label2() const {
    for (const Control& control : Controls()) {
      // Label2's centre stays at x = 24 + 105 / 2, about 76, however wide the label grows. So the
      // control at top 29 that spans x = 76 is Label2.
      if (control.rect.top == 29 && control.rect.left <= 24 + 52 && control.rect.right > 24 + 52) {
        return control.handle;
      }
    }
    ADD_FAILURE() << "no Label2";
    return nullptr;
  }
  // Check box n is at y = 80 + 16n, which gives 96 for Led 1 and 176 for Led 6, as in the caption
  // table below.
  HWND CheckBox(int n) const { return At(16 + 8, 80 + 16 * n).handle; }
  std::string ButtonStates() const {
    std::string states;
    // Reads the state texts in the column at x = 170 and joins them with single spaces, none at
    // the end, as in "up up up up up up".
    for (int i = 0; i < 6; ++i) states += Text(At(112 + 58, 96 + 16 * i).handle) + (i < 5 ? " " : "");
    return states;
  }
  // Returns the last texts seen, so a mismatch reports what was actually shown.
  std::string WaitForButtonStates(const std::string& states) const {
    std::string seen;
    test_support::WaitUntil([&] { return (seen = ButtonStates()) == states; });
    return seen;
  }
};

TEST_F(KetrelE2e, WindowControlsAndTextsWithoutAnyDevice) {
  Start(false);
  EXPECT_EQ(ClientSize().cx, 227);
  EXPECT_EQ(ClientSize().cy, 219);
  EXPECT_EQ(WaitForText(Label1(), "No Device"), "No Device");
  EXPECT_EQ(Text(Label2()), "OFF");
  EXPECT_EQ(ButtonStates(), "up up up up up up");
  const std::pair<POINT, const char*> captions[] = {
      {{16, 80}, "Leds PORTB"}, {{112, 80}, "Buttons PORTC"}, {{24, 96}, "Led 1"},
      {{24, 176}, "Led 6"},     {{120, 96}, "Button 1:"},     {{120, 176}, "Button 6:"}};
  for (const auto& [at, text] : captions) EXPECT_EQ(At(at.x, at.y).text, text);
  for (int n = 1; n <= 6; ++n) EXPECT_FALSE(At(24, 80 + 16 * n).checked) << n;
  Screenshot("ketrel");

  // Without a board nothing is sent, and nothing appears.
  ClickBox(CheckBox(1));
  EXPECT_TRUE(test_support::WaitUntil([&] { return At(24, 96).checked; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(VisibleWindows().size(), 1u);
  EXPECT_EQ(Close(), 0u);
}

TEST_F(KetrelE2e, FollowsTheBoardThroughPlugReportsUnplugAndReplug) {
  Start(false);
  EXPECT_EQ(WaitForText(Label1(), "No Device"), "No Device");
  board->Ctl("plug board");
  EXPECT_EQ(WaitForText(Label1(), "Discovered device"), "Discovered device");
  ASSERT_TRUE(board->WaitForOpens(1));
  EXPECT_EQ(SendUntilText("temp board 400", Label2(), "25.00" + kDegrees), "25.00" + kDegrees);

  // Ketrel shows the raw value over 16 with two decimals. 1 is 0.0625, shown as 0.06; 2 is 0.125,
  // shown as 0.13; 0xFFF0 = 65520 gives 4095.00; 65535 is 4095.9375, shown as 4095.94. No sign is
  // taken from the top bit.
  const std::pair<int, const char*> shown[] = {
      {1, "0.06"}, {2, "0.13"}, {0xFFF0, "4095.00"}, {65535, "4095.94"}};
  for (const auto& [raw, text] : shown) {
    board->Ctl("temp board " + std::to_string(raw));
    EXPECT_EQ(WaitForText(Label2(), text + kDegrees), text + kDegrees) << raw;
  }
  board->Ctl("buttons board 0x15");
  EXPECT_EQ(WaitForButtonStates("up down up down up down"), "up down up down up down");
  Screenshot("ketrel-board");

  // With no other device plugged in, nothing overwrites the captions.
  board->Ctl("unplug board");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Text(Label1()), "Discovered device");
  EXPECT_EQ(Text(Label2()), "4095.94" + kDegrees);
  // The captions tell nothing of the replug, so the report is sent until the new reading shows.
  board->Ctl("plug board");
  EXPECT_EQ(SendUntilText("temp board 512", Label2(), "32.00" + kDegrees), "32.00" + kDegrees);
  EXPECT_EQ(Text(Label1()), "Discovered device");
}

TEST_F(KetrelE2e, LedClicksReachTheBoardAsExactBytes) {
  Start(true);
  EXPECT_EQ(WaitForText(Label1(), "Discovered device"), "Discovered device");
  // Each click flips one bit of the LED byte. Box 1 sets bit 0 (01), box 3 adds bit 2 (05), box 1
  // clears bit 0 (04), and box 3 clears bit 2 (00).
  const std::pair<int, const char*> clicks[] = {{1, "00 01"}, {3, "00 05"}, {1, "00 04"}, {3, "00 00"}};
  std::size_t sent = 0;
  for (const auto& [box, bytes] : clicks) {
    ClickBox(CheckBox(box));
    // Each click sends one report, so the count waited for grows by one each time.
    ASSERT_TRUE(board->WaitForLeds(++sent)) << "CheckBox" << box;
    EXPECT_EQ(board->Leds().back(), bytes) << "CheckBox" << box;
  }
  EXPECT_EQ(Close(), 0u);
  // Closing the program adds no report.
  EXPECT_EQ(board->Leds().size(), sent);
}

TEST_F(KetrelE2e, AnotherDeviceListedAfterTheBoardOverwritesTheCaptions) {
  Start(true);
  EXPECT_EQ(WaitForText(Label1(), "Discovered device"), "Discovered device");
  ASSERT_TRUE(board->WaitForOpens(1));
  EXPECT_EQ(SendUntilText("temp board 400", Label2(), "25.00" + kDegrees), "25.00" + kDegrees);
  // A device listed after the board sets the captions back to the no-device texts, yet the board's
  // readings still show: 401 / 16 = 25.0625, shown as 25.06.
  board->Ctl("plug mouse vid=0x046d pid=0xc077 hidraw=5");
  EXPECT_EQ(WaitForText(Label1(), "No HID device"), "No HID device");
  EXPECT_EQ(WaitForText(Label2(), "OFF"), "OFF");
  board->Ctl("temp board 401");  // the board's reading goes on
  EXPECT_EQ(WaitForText(Label2(), "25.06" + kDegrees), "25.06" + kDegrees);
}

}  // namespace
}  // namespace e2e_windows
