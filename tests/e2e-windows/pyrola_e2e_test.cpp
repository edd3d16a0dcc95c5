// Pyrola.exe against the board stand-in: what a person sees and what the board gets.
#include <algorithm>

#include "tests/e2e-windows/panel.hpp"
#include "tests/wait_until.hpp"

namespace e2e_windows {
namespace {

// Gadget numbers, which are the controls' ids.
constexpr int kStatus = 0;
// Status is 0, temperature 1, the Leds group 2, the Led boxes 3 to 8, the Buttons group 9, then a
// label and a state per button.
constexpr int kTemperature = 1;
// Led 1 is id 3 and Led 6 is id 8.
constexpr int LedBox(int k) { return k + 2; }
// Button k's state follows its label: label 10 and state 11 for button 1, state 21 for button 6.
constexpr int ButtonState(int k) { return 9 + 2 * k; }
const std::string kDegrees = " \xB0" "C";

class PyrolaE2e : public PanelTest {
 protected:
  void Start(bool board_at_start) { PanelTest::Start(PYROLA_EXE, "Quelvo", board_at_start); }
  // GetDlgItem looks for the id among the main window's direct children.
  HWND Gadget(int number) const { return ::GetDlgItem(window, number); }
  std::string ButtonStates() const {
    std::string states;
    // States of buttons 1 to 6 joined by single spaces, none after the last.
    for (int k = 1; k <= 6; ++k) states += Text(Gadget(ButtonState(k))) + (k < 6 ? " " : "");
    return states;
  }
  std::string WaitForButtonStates(const std::string& states) const {
    std::string seen;
    test_support::WaitUntil([&] { return (seen = ButtonStates()) == states; });
    return seen;
  }
  // The message box "No HID device" titled "Quelvo" that an LED click without a board brings,
  // dismissed with its OK button.
  void ExpectNoDeviceBoxAndDismiss() {
    std::vector<HWND> windows;
    // The box is a second visible top-level window of the panel's process.
    test_support::WaitUntil([&] { return (windows = VisibleWindows()).size() >= 2; });
    ASSERT_EQ(windows.size(), 2u) << "no message box";
    // The two come in the system's enumeration order, so the box is whichever one is not the main
    // window.
    const HWND box = windows[0] == window ? windows[1] : windows[0];
    char title[64] = "", class_name[64] = "";
    ::GetWindowTextA(box, title, sizeof title);
    ::GetClassNameA(box, class_name, sizeof class_name);
    EXPECT_STREQ(title, "Quelvo");
    // "#32770" is the system's dialog box class, which message boxes use.
    EXPECT_STREQ(class_name, "#32770");
    // 0xFFFF is the id of a message box's text control.
    EXPECT_EQ(Text(::GetDlgItem(box, 0xFFFF)), "No HID device");
    Screenshot("pyrola-message-box");
    // A real mouse click on OK closes the box as a person would.
    ClickCentre(::GetDlgItem(box, IDOK));
    // Waits until only the main window is left visible.
    test_support::WaitUntil([&] { return VisibleWindows().size() <= 1; });
    EXPECT_EQ(VisibleWindows().size(), 1u);
  }
};

TEST_F(PyrolaE2e, WindowControlsAndTextsWithoutABoard) {
  Start(false);
  EXPECT_EQ(ClientSize().cx, 230);
  EXPECT_EQ(ClientSize().cy, 220);
  // The window is kept above other windows.
  EXPECT_TRUE(::GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST);

  struct Expected {
    int id;
    const char* class_name;
    const char* text;
    RECT rect;
  };
  // Only these nine controls are checked one by one; the others count only in the total.
  const Expected expected[] = {
      {kStatus, "Static", "No HID device", {4, 4, 166, 20}},
      {kTemperature, "Edit", "OFF", {16, 24, 156, 64}},
      {2, "Button", "Leds PORTB", {4, 70, 84, 214}},
      {LedBox(1), "Button", "Led 1", {20, 88, 70, 104}},
      {LedBox(6), "Button", "Led 6", {20, 188, 70, 204}},
      {9, "Button", "Buttons PORTC", {100, 70, 220, 214}},
      {10, "Static", "Button 1:", {104, 88, 154, 104}},
      {ButtonState(1), "Static", "Up", {160, 88, 210, 104}},
      {ButtonState(6), "Static", "Up", {160, 188, 210, 204}},
  };
  const auto controls = Controls();
  // 22 = status, temperature, 2 group boxes, 6 Led boxes, and 6 labels plus 6 states for the
  // buttons.
  EXPECT_EQ(controls.size(), 22u);
  for (const Expected& e : expected) {
    const auto it = std::find_if(controls.begin(), controls.end(), [&](const Control& c) {
      // Matched by id, not position, so enumeration order does not matter here.
      return ::GetDlgCtrlID(c.handle) == e.id;
    });
    ASSERT_NE(it, controls.end()) << "gadget " << e.id;
    EXPECT_EQ(it->class_name, e.class_name) << "gadget " << e.id;
    EXPECT_EQ(it->text, e.text) << "gadget " << e.id;
    EXPECT_EQ(it->rect.left, e.rect.left) << "gadget " << e.id;
    EXPECT_EQ(it->rect.top, e.rect.top) << "gadget " << e.id;
    EXPECT_EQ(it->rect.right, e.rect.right) << "gadget " << e.id;
    EXPECT_EQ(it->rect.bottom, e.rect.bottom) << "gadget " << e.id;
    EXPECT_FALSE(it->checked) << "gadget " << e.id;
  }
  EXPECT_EQ(ButtonStates(), "Up Up Up Up Up Up");
  Screenshot("pyrola");

  ClickBox(Gadget(LedBox(2)));
  ExpectNoDeviceBoxAndDismiss();
  // The click toggled the box even though nothing could be sent.
  EXPECT_EQ(::SendMessageA(Gadget(LedBox(2)), BM_GETCHECK, 0, 0), BST_CHECKED);  // stays toggled
  // An empty optional, the panel still running, fails this comparison too.
  EXPECT_EQ(Close(), 0u);
}

TEST_F(PyrolaE2e, BoardAttachedAtStartIsShownWhenTheWindowFirstAppears) {
  Start(true);
  EXPECT_EQ(Text(Gadget(kStatus)), "Discovered device");
  EXPECT_EQ(Text(Gadget(kTemperature)), "OFF");
  // Reports are sent only after both handles are open.
  ASSERT_TRUE(board->WaitForOpens(2));  // a writing and a reading handle
  EXPECT_EQ(SendUntilText("temp board 400", Gadget(kTemperature), "25.0" + kDegrees),
            "25.0" + kDegrees);
  Screenshot("pyrola-board");
}

TEST_F(PyrolaE2e, FollowsTheBoardThroughPlugReportsUnplugAndReplug) {
  Start(false);
  EXPECT_EQ(Text(Gadget(kStatus)), "No HID device");
  board->Ctl("plug board");
  EXPECT_EQ(WaitForText(Gadget(kStatus), "Discovered device"), "Discovered device");
  ASSERT_TRUE(board->WaitForOpens(2));
  EXPECT_EQ(SendUntilText("temp board 400", Gadget(kTemperature), "25.0" + kDegrees),
            "25.0" + kDegrees);

  // Each pair fits raw / 16 to one decimal: 404 / 16 = 25.25 shows 25.3, -1 / 16 = -0.0625 shows
  // -0.1, 2000 / 16 = 125.0.
  const std::pair<int, const char*> shown[] = {
      {404, "25.3"}, {-1, "-0.1"}, {-799, "-49.9"}, {2000, "125.0"}};
  for (const auto& [raw, text] : shown) {
    board->Ctl("temp board " + std::to_string(raw));
    // Each value is awaited before the next is sent, so the field shows them in order.
    EXPECT_EQ(WaitForText(Gadget(kTemperature), text + kDegrees), text + kDegrees) << raw;
  }
  // Out of the shown range: the field keeps 125.0. The button report sent after them shows when
  // they have all been taken.
  for (int raw : {2001, -800, -32768}) board->Ctl("temp board " + std::to_string(raw));
  board->Ctl("buttons board 0x2A");
  EXPECT_EQ(WaitForButtonStates("Down Up Down Up Down Up"), "Down Up Down Up Down Up");
  // Read after the button states changed, so the out-of-range reports have been taken by then.
  EXPECT_EQ(Text(Gadget(kTemperature)), "125.0" + kDegrees);

  board->Ctl("unplug board");
  EXPECT_EQ(WaitForText(Gadget(kStatus), "No HID device"), "No HID device");
  EXPECT_EQ(WaitForText(Gadget(kTemperature), "OFF"), "OFF");
  // Unplugging turns the temperature off but leaves the last reported button states.
  EXPECT_EQ(ButtonStates(), "Down Up Down Up Down Up");

  board->Ctl("plug board");
  EXPECT_EQ(WaitForText(Gadget(kStatus), "Discovered device"), "Discovered device");
  ASSERT_TRUE(board->WaitForOpens(2));
  // A value unlike the earlier 25.0, 512 / 16 = 32.0, so an old reading cannot pass for the new
  // one.
  EXPECT_EQ(SendUntilText("temp board 512", Gadget(kTemperature), "32.0" + kDegrees),
            "32.0" + kDegrees);
}

TEST_F(PyrolaE2e, LedClicksReachTheBoardAsExactBytesAndClosingSendsNothing) {
  Start(true);
  ASSERT_TRUE(board->WaitForOpens(2));
  // Each pair is the Led clicked and the two bytes the board must have got last; Led 1 comes
  // twice, so its second click clears it.
  const std::pair<int, const char*> clicks[] = {{1, "00 01"}, {3, "00 05"}, {6, "00 25"}, {1, "00 24"}};
  std::size_t sent = 0;
  for (const auto& [led, bytes] : clicks) {
    ClickBox(Gadget(LedBox(led)));
    // `sent` counts every click so far, so each wait is for one more report.
    ASSERT_TRUE(board->WaitForLeds(++sent)) << "Led " << led;
    EXPECT_EQ(board->Leds().back(), bytes) << "Led " << led;
  }
  EXPECT_EQ(Close(), 0u);
  // Closing adds no report: still one per click.
  EXPECT_EQ(board->Leds().size(), sent);
}

TEST_F(PyrolaE2e, AfterAClickWithoutABoardNothingIsSentUntilTheNextClick) {
  Start(false);
  ClickBox(Gadget(LedBox(2)));
  ExpectNoDeviceBoxAndDismiss();
  board->Ctl("plug board");
  EXPECT_EQ(WaitForText(Gadget(kStatus), "Discovered device"), "Discovered device");
  ASSERT_TRUE(board->WaitForOpens(2));
  EXPECT_TRUE(board->Leds().empty());  // finding the board sends nothing
  ClickBox(Gadget(LedBox(2)));         // Led 2 was left checked; this clears it
  ASSERT_TRUE(board->WaitForLeds(1));
  // Exactly one report, from the click made after plugging.
  EXPECT_EQ(board->Leds(), std::vector<std::string>{"00 00"});
}

}  // namespace
}  // namespace e2e_windows
