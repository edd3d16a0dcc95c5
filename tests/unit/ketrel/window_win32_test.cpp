// Ketrel's window on Windows as the system sees it, with the real controller over scripted HID
// services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ketrel/UnitMain.hpp"
#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "tests/unit/forms/win32_probe.hpp"

namespace {

using forms::testing::Child;
using forms::testing::PixelAt;
using forms::testing::PlaceOf;
using forms::testing::TextOf;

// Unlike the FLTK fixture, SetUp shows the form itself, so every test starts with the window up
// and both group boxes found.
class KetrelWin32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The board is added before the form is made, so the form's first scan can find it.
    fake.AddBoard();
    app.CreateForm(form, nullptr);
    // Whether the window existed, or was visible, while OnShow ran.
    const forms::TNotifyEvent show_handler = form->OnShow;
    // show_handler is captured by value, a copy of the form's own handler, so the local may end
    // with SetUp.
    form->OnShow = [this, show_handler](forms::TObject* sender) {
      window_at_show = forms::testing::FormWindow();
      show_handler(sender);
    };
    // After Show, FormWindow is expected to find the window; a null result fails SetUp.
    form->Show();
    window = forms::testing::FormWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(TextOf(window), "Vindar Ketrel Sample  tav3");
    // The group boxes are Button-class windows found by their captions. The LED boxes and button
    // labels are then looked up beneath them.
    leds = Child(window, "Button", "Leds PORTB");
    buttons = Child(window, "Button", "Buttons PORTC");
    ASSERT_NE(leds, nullptr);
    ASSERT_NE(buttons, nullptr);
  }

  hidsys::FakeHidServices fake;
  hidsys::ScopedSystem scope{fake};
  forms::TApplication app{forms::MakePlatformBackend()};
  TForm1* form = nullptr;
  HWND window_at_show = nullptr;
  HWND window = nullptr;
  HWND leds = nullptr;
  HWND buttons = nullptr;
};

TEST_F(KetrelWin32WindowTest, AFixedSingleBorderWindowWithOnlyItsCloseBoxCentredOnTheScreen) {
  const auto style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
  // WS_CAPTION is two bits, border and dialog frame, so both must be set; a plain truth test would
  // pass with either one alone.
  EXPECT_EQ(style & WS_CAPTION, static_cast<DWORD>(WS_CAPTION));
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_VISIBLE);
  // The window has no sizing frame and no minimise or maximise box, matching the form's
  // BorderIcons. It is neither a popup nor a child window.
  EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_POPUP | WS_CHILD));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_EXSTYLE));
  EXPECT_FALSE(ex_style & (WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_DLGMODALFRAME));

  const RECT client = forms::testing::ClientRectOf(window);
  // The client rectangle starts at 0,0, so its right and bottom are the client width and height.
  EXPECT_EQ(client.right, 227);
  EXPECT_EQ(client.bottom, 219);
  RECT frame;
  GetWindowRect(window, &frame);
  // The midpoint of the whole window rectangle must be within a pixel of the screen's midpoint.
  EXPECT_NEAR((frame.left + frame.right) / 2.0, GetSystemMetrics(SM_CXSCREEN) / 2.0, 1.0);
  EXPECT_NEAR((frame.top + frame.bottom) / 2.0, GetSystemMetrics(SM_CYSCREEN) / 2.0, 1.0);

  // The window class: button face, arrow, and the program's icon (the test program's is
  // ketrel.ico too).
  EXPECT_EQ(GetClassLongPtrA(window, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
  // Win32 stores a class background that is a system colour as the colour index plus one, hence
  // COLOR_BTNFACE + 1 above. The cursor is the shared system arrow.
  EXPECT_EQ(reinterpret_cast<HCURSOR>(GetClassLongPtrA(window, GCLP_HCURSOR)),
            LoadCursorA(nullptr, IDC_ARROW));
  const int icon_size = GetSystemMetrics(SM_CXICON);
  // With LR_SHARED, the system hands back one shared handle for resource 1 at that size, so handle
  // equality shows that the class uses that very icon.
  EXPECT_EQ(reinterpret_cast<HANDLE>(GetClassLongPtrA(window, GCLP_HICON)),
            LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1), IMAGE_ICON, icon_size,
                       icon_size, LR_SHARED));
}

TEST_F(KetrelWin32WindowTest, OnShowRunsBeforeTheWindowExistsSoItsFirstTextsAreTheStartTexts) {
  // A null value means OnShow ran before FormWindow could find the window.
  EXPECT_EQ(window_at_show, nullptr);
  EXPECT_NE(Child(window, "Static", "No Device"), nullptr);
  EXPECT_NE(Child(window, "Static", "OFF"), nullptr);
  // No control ever carries the design-time captions, since OnShow replaced them before the window
  // existed.
  EXPECT_EQ(Child(window, "Static", "Label1"), nullptr);
  EXPECT_EQ(Child(window, "Static", "Label2"), nullptr);
  for (int n = 0; n < 6; ++n) {
    HWND box = Child(leds, "Button", ("Led " + std::to_string(n + 1)).c_str());
    ASSERT_NE(box, nullptr) << n + 1;
    EXPECT_EQ(SendMessageA(box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    // The six state labels share the text "up", so they are told apart by the skip count n.
    EXPECT_NE(Child(buttons, "Static", "up", n), nullptr) << n + 1;
  }

  // The first scan, handled in the loop, finds the board.
  ASSERT_TRUE(forms::testing::PumpUntil(
      app, [&] { return Child(window, "Static", "Discovered device") != nullptr; }));
}

TEST_F(KetrelWin32WindowTest, EveryControlIsAChildWindowOfItsParentWhereTheFormPutsIt) {
  // Each case names a control by its parent, class, text and skip count, then gives its expected
  // place and control type.
  const struct {
    HWND parent;
    const char* window_class;
    const char* text;
    int skip;
    RECT place;  // left, top, right, bottom in the parent's client area
    DWORD type;  // the low style bits that make the kind of control
  } cases[] = {
      {window, "Static", "OFF", 0, {24, 29, 24 + 105, 29 + 29}, SS_OWNERDRAW},
      {window, "Static", "", 0, {16, 24, 16 + 121, 24 + 41}, SS_OWNERDRAW},  // Shape1
      {window, "Button", "Leds PORTB", 0, {16, 80, 16 + 81, 80 + 121}, BS_GROUPBOX},
      {window, "Button", "Buttons PORTC", 0, {112, 80, 112 + 105, 80 + 121}, BS_GROUPBOX},
      {leds, "Button", "Led 1", 0, {8, 16, 8 + 62, 16 + 17}, BS_AUTOCHECKBOX},
      {leds, "Button", "Led 6", 0, {8, 96, 8 + 62, 96 + 17}, BS_AUTOCHECKBOX},
  };
  for (const auto& c : cases) {
    HWND control = Child(c.parent, c.window_class, c.text, c.skip);
    ASSERT_NE(control, nullptr) << c.text;
    // PlaceOf gives the rectangle in the parent's client coordinates, which is how the form
    // positions its controls.
    const RECT place = PlaceOf(control);
    EXPECT_EQ(place.left, c.place.left) << c.text;
    EXPECT_EQ(place.top, c.place.top) << c.text;
    EXPECT_EQ(place.right, c.place.right) << c.text;
    EXPECT_EQ(place.bottom, c.place.bottom) << c.text;
    const auto style = static_cast<DWORD>(GetWindowLongPtrA(control, GWL_STYLE));
    // 0x1F covers the control-type bits. SS_OWNERDRAW (0x0D), BS_GROUPBOX (0x07) and
    // BS_AUTOCHECKBOX (0x03) all fit below it, so an exact match tells the kinds apart.
    EXPECT_EQ(style & 0x1F, c.type) << c.text;
    EXPECT_TRUE(style & WS_VISIBLE) << c.text;
  }

  // Labels sized to their texts keep their left and top.
  for (int n = 0; n < 6; ++n) {
    // The captions "Button 1:" to "Button 6:" sit 16 pixels apart from top 16 at left 8 in
    // GroupBox2, and the state texts start at column 58.
    const RECT caption =
        PlaceOf(Child(buttons, "Static", ("Button " + std::to_string(n + 1) + ":").c_str()));
    const RECT state = PlaceOf(Child(buttons, "Static", "up", n));
    EXPECT_EQ(caption.left, 8);
    EXPECT_EQ(caption.top, 16 * (n + 1));
    EXPECT_EQ(state.left, 58);
    EXPECT_LT(caption.right, state.left) << "the caption runs into the state text";
    EXPECT_GE(state.bottom - state.top, 12);
  }

  // A label sized to its text shows all of it: its last column is the space after the last
  // letter, not a cut through it.
  form->Label9->SetCaption("down");
  form->Label1->SetCaption("Discovered device");
  // The new captions change the label sizes. ProcessMessages lets the windows resize before their
  // pixels are read.
  app.ProcessMessages();
  for (HWND label : {Child(buttons, "Static", "down"), Child(window, "Static", "Discovered device")}) {
    ASSERT_NE(label, nullptr);
    // UpdateWindow paints any pending region at once, so the pixels read show the new text.
    UpdateWindow(label);
    const RECT place = PlaceOf(label);
    const int last = place.right - place.left - 1;
    for (int y = 0; y < place.bottom - place.top; ++y) {
      // Every pixel of the last column must equal the top one in that column, so only background
      // is there; a glyph cut at the edge would leave ink in some row.
      EXPECT_EQ(PixelAt(label, last, y), PixelAt(label, last, 0)) << TextOf(label) << " row " << y;
    }
  }

  // The Tab key goes from box to box in the order of the LEDs.
  HWND box = GetNextDlgTabItem(window, nullptr, FALSE);
  for (int n = 1; n <= 6; ++n) {
    ASSERT_NE(box, nullptr) << n;
    EXPECT_EQ(TextOf(box), "Led " + std::to_string(n));
    box = GetNextDlgTabItem(window, box, FALSE);
  }
}

TEST_F(KetrelWin32WindowTest, FontsAndColoursAreTheFormsAndLabel2sOwn) {
  HWND label2 = Child(window, "Static", "OFF");
  const LOGFONTA big = forms::testing::FontOf(label2);
  EXPECT_STREQ(big.lfFaceName, "Arial");
  // In Win32 a negative lfHeight gives the character height without internal leading, so -27 is
  // the form's 27 pixel font.
  EXPECT_EQ(big.lfHeight, -27);
  EXPECT_EQ(big.lfWeight, FW_BOLD);
  EXPECT_EQ(big.lfCharSet, ANSI_CHARSET);
  // For Label2, the text colour, the background colour and the brush are all checked: blue text on
  // white.
  const auto answer = forms::testing::ColoursOf(label2);
  EXPECT_EQ(answer.text, RGB(0, 0, 255));
  EXPECT_EQ(answer.background, RGB(255, 255, 255));
  EXPECT_EQ(answer.brush, RGB(255, 255, 255));

  // The three controls cover a label, an LED box and the buttons group box, all in the form's
  // default font.
  for (HWND control :
       {Child(window, "Static", "No Device"), Child(leds, "Button", "Led 3"), buttons}) {
    const LOGFONTA font = forms::testing::FontOf(control);
    EXPECT_STREQ(font.lfFaceName, "MS Sans Serif") << TextOf(control);
    EXPECT_EQ(font.lfHeight, -11) << TextOf(control);
    EXPECT_EQ(font.lfWeight, FW_NORMAL) << TextOf(control);
    // Only Label2's font names a charset, so these controls get DEFAULT_CHARSET.
    EXPECT_EQ(font.lfCharSet, DEFAULT_CHARSET) << TextOf(control);
    const auto colours = forms::testing::ColoursOf(control);
    EXPECT_EQ(colours.text, GetSysColor(COLOR_WINDOWTEXT)) << TextOf(control);
    EXPECT_EQ(colours.brush, GetSysColor(COLOR_BTNFACE)) << TextOf(control);
  }
}

// Label2 is 105x29 at 24,29, so its centre column is 76; the widest readings do not fit it.
TEST_F(KetrelWin32WindowTest, TheTemperatureIsBlueOnWhiteWholeAndCentredOnLabel2) {
  const COLORREF white = RGB(255, 255, 255), black = RGB(0, 0, 0), blue = RGB(0, 0, 255);
  // "OFF" comes last, so the final checks see the box after it has shrunk back from the wide
  // readings.
  for (const char* text : {"25.00 \xB0" "C", "4095.00 \xB0" "C", "4095.94 \xB0" "C", "OFF"}) {
    form->Label2->SetCaption(text);
    // UpdateWindow paints synchronously, so no message loop is needed before the pixels are read.
    UpdateWindow(window);
    // Shape1's two corners and the point inside them are checked again after each caption.
    EXPECT_EQ(PixelAt(window, 16, 24), black);
    EXPECT_EQ(PixelAt(window, 136, 64), black);
    EXPECT_EQ(PixelAt(window, 17, 25), white);
    // Label2's rows across the whole form.
    const std::vector<COLORREF> rows = forms::testing::PixelsIn(window, {0, 29, 227, 29 + 29});
    int left = -1, right = -1;
    for (int x = 0; x < 227; ++x) {
      for (int y = 0; y < 29; ++y) {
        if (rows[static_cast<std::size_t>(y * 227 + x)] != blue) continue;
        if (left < 0) left = x;
        right = x;
      }
    }
    ASSERT_GE(left, 0) << text;
    // The expected width comes from the backend's own text measure with Label2's font.
    const int width = app.WindowBackend().TextExtent(form->Label2->Font(), text).Width;
    EXPECT_NEAR(right - left + 1, width, 5) << text << " is shown whole";
    // As in the FLTK test, the midpoint of Label2's columns 24 to 128 is 76.
    EXPECT_NEAR((left + right) / 2.0, 24 + 104 / 2.0, 2) << text << " is centred on Label2";
  }
  // The box shrinks back: nothing of a wide reading stays beside a narrow one.
  EXPECT_EQ(PixelAt(window, 10, 40), PixelAt(window, 10, 10));
  EXPECT_EQ(PixelAt(window, 16, 40), black);
}

TEST_F(KetrelWin32WindowTest, ClickingLedBoxesSendsTheirStateToTheBoard) {
  // Waits for the board to be found, so the LED writes have a device to reach.
  ASSERT_TRUE(forms::testing::PumpUntil(
      app, [&] { return form->Label1->Caption() == "Discovered device"; }));
  // A click of the mouse on CheckBox1's caption, which lies inside GroupBox1 (at 16,80).
  POINT caption{16 + 8 + 35, 80 + 16 + 8};
  ClientToScreen(window, &caption);
  // None of the mouse events sent below carries a move flag, so they click wherever the cursor is;
  // it is placed on the caption first.
  SetCursorPos(caption.x, caption.y);
  INPUT click[2] = {};
  click[0].type = click[1].type = INPUT_MOUSE;
  click[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  click[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, click, sizeof(INPUT));
  // Real input goes through the system's queue, so the check is awaited with PumpUntil rather than
  // read at once.
  ASSERT_TRUE(forms::testing::PumpUntil(app, [&] { return form->CheckBox1->Checked(); }));

  for (const char* led : {"Led 3", "Led 1"}) {
    // SendMessage to a window of this thread is handled before it returns, so LED 3 turns on and
    // LED 1 turns off without pumping.
    SendMessageA(Child(leds, "Button", led), BM_CLICK, 0, 0);
  }
  EXPECT_FALSE(form->CheckBox1->Checked());
  EXPECT_TRUE(form->CheckBox3->Checked());
  std::vector<std::vector<std::uint8_t>> sent;
  for (const auto& write : fake.Writes()) sent.push_back(write.bytes);
  // Each change makes one write: LED 1 alone (0x01), then LEDs 1 and 3 (0x05), then LED 3 alone
  // (0x04).
  EXPECT_EQ(sent,
            (std::vector<std::vector<std::uint8_t>>{{0x00, 0x01}, {0x00, 0x05}, {0x00, 0x04}}));
}

}  // namespace
