// Ketrel, the real binary, against the virtual board: what a person sees and what the board gets.
#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

// Client-area positions of Ketrel's controls (group boxes at 16,80 and 112,80).
const Rect kStatus{16, 2, 130, 17};              // Label1, sized to its text
const Rect kTemperature{26, 31, 101, 25};        // Label2, inside Shape1
const Rect kWideTemperature{6, 31, 142, 25};     // Label2 widened about its centre to 4 digits
const Rect kButtonStates{168, 94, 45, 100};      // Label9 to Label14, one per row
constexpr int kCheckBoxX = 16 + 8 + 8;
constexpr int CheckBoxY(int n) { return 80 + 16 * n + 8; }

class KetrelE2e : public PanelTest {
 protected:
  void Start(bool board) { PanelTest::Start(KETREL_BINARY, "Vindar Ketrel Sample  tav3", board); }
};

TEST_F(KetrelE2e, WindowAndStartTextsWithoutAnyDevice) {
  Start(false);
  ExpectFixedCentredWindow(227, 219);

  EXPECT_EQ(WaitForText(kStatus, "No Device"), "nodevice");
  EXPECT_EQ(Squeeze(desktop.Read(window, kTemperature)), "off");
  EXPECT_EQ(WaitForLines(kButtonStates, "upupupupupup"), "upupupupupup");
  EXPECT_TRUE(desktop.Screenshot(window, ArtifactsFolder() + "/ketrel.png"));
  EXPECT_EQ(Close(), 0);
}

TEST_F(KetrelE2e, FollowsTheBoardThroughPlugReportsUnplugAndReplug) {
  Start(false);
  EXPECT_EQ(WaitForText(kStatus, "No Device"), "nodevice");
  run->Ctl("plug board");
  EXPECT_EQ(WaitForText(kStatus, "Discovered device"), "discovereddevice");
  ASSERT_TRUE(run->WaitForOpens(1));
  EXPECT_EQ(SendUntilNumber("temp board 400", kTemperature, "25.00"), "25.00");

  const std::pair<int, const char*> shown[] = {
      {1, "0.06"}, {2, "0.13"}, {0xFFF0, "4095.00"}, {65535, "4095.94"}};
  for (const auto& [raw, text] : shown) {
    run->Ctl("temp board " + std::to_string(raw));
    const bool wide = std::string(text).size() > 6;
    EXPECT_EQ(WaitForNumber(wide ? kWideTemperature : kTemperature, text), text) << raw;
  }
  run->Ctl("buttons board 0x15");
  EXPECT_EQ(WaitForLines(kButtonStates, "updownupdownupdown"), "updownupdownupdown");
  EXPECT_TRUE(desktop.Screenshot(window, ArtifactsFolder() + "/ketrel-board.png"));

  // With no other device plugged in, nothing overwrites the captions.
  run->Ctl("unplug board");
  run->Ctl("plug board");
  ASSERT_TRUE(run->WaitForOpens(1));
  EXPECT_EQ(SendUntilNumber("temp board 512", kTemperature, "32.00"), "32.00");
  EXPECT_EQ(WaitForText(kStatus, "Discovered device"), "discovereddevice");
}

TEST_F(KetrelE2e, LedClicksReachTheBoardAsExactBytes) {
  Start(true);
  EXPECT_EQ(WaitForText(kStatus, "Discovered device"), "discovereddevice");
  const std::pair<int, const char*> clicks[] = {{1, "00 01"}, {3, "00 05"}, {1, "00 04"}, {3, "00 00"}};
  std::size_t sent = 0;
  for (const auto& [box, bytes] : clicks) {
    desktop.Click(window, kCheckBoxX, CheckBoxY(box));
    ASSERT_TRUE(run->WaitForLeds(++sent)) << "CheckBox" << box;
    EXPECT_EQ(run->Leds().back(), bytes) << "CheckBox" << box;
  }
  EXPECT_EQ(Close(), 0);
  EXPECT_EQ(run->Leds().size(), sent);
}

TEST_F(KetrelE2e, AnotherDeviceListedAfterTheBoardOverwritesTheCaptions) {
  Start(true);
  EXPECT_EQ(WaitForText(kStatus, "Discovered device"), "discovereddevice");
  EXPECT_EQ(SendUntilNumber("temp board 400", kTemperature, "25.00"), "25.00");
  run->Ctl("plug mouse vid=0x046d pid=0xc077 hidraw=5");
  EXPECT_EQ(WaitForText(kStatus, "No HID device"), "nohiddevice");
  EXPECT_EQ(WaitForText(kTemperature, "OFF"), "off");
  run->Ctl("temp board 401");  // the board's reading goes on
  EXPECT_EQ(WaitForNumber(kTemperature, "25.06"), "25.06");
}

}  // namespace
}  // namespace e2e
