// Ketrel's window as the user sees it, with the real controller over scripted HID services.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ketrel/UnitMain.hpp"
#include "platform/forms/fltk/fltk_window.hpp"
#include "platform/hidsys/fake/fake_hid_services.hpp"
// After the project's headers: Xlib's macros (Bool, None) clash with their names.
#include "tests/unit/forms/x11_probe.hpp"

#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

namespace {

using namespace std::chrono_literals;
using forms::testing::PixelAt;
using forms::testing::PumpFor;
using forms::testing::PumpUntil;

// Each test gets a fresh fake HID system holding one board, and a TForm1 that the application has
// made but not yet shown. Tests that read pixels or click must call ShowForm first.
class KetrelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board = fake.AddBoard();
    // CreateForm fills `form`. OnShow is wrapped only after this, so the wrapper can still call
    // the form's own handler.
    app.CreateForm(form, nullptr);
    // What the window looks like while OnShow runs.
    show_handler = form->OnShow;
    // The lambda reaches show_handler and window_at_show through the fixture. Keeping the old
    // handler in a member rather than in a local is what lets it still be called after SetUp has
    // returned.
    form->OnShow = [&](forms::TObject* sender) {
      // Fl::first_window() is null while no FLTK window is shown, which is what the show test
      // expects.
      window_at_show = Fl::first_window();
      show_handler(sender);
    };
  }

  void ShowForm() {
    form->Show();
    window = Fl::first_window();
    ASSERT_NE(window, nullptr);
    // A frame taller than the window means the window manager has added its decorations. Reading
    // the position or clicking before that would hit a window that has not been placed yet.
    ASSERT_TRUE(PumpUntil([&] {
      return window->shown() && forms::testing::ActiveWindow() == fl_xid(window) &&
             forms::testing::FrameOf(fl_xid(window)).h > window->h();
    })) << "the window manager did not frame and focus the window";
    xid = fl_xid(window);
    // Handles the device scan queued at start-up, so Label1 holds the scan's result. The pump then
    // lets the repaint reach the screen.
    app.ProcessMessages();  // the first scan
    PumpFor(100ms);
  }

  // Clicks a point of the client area.
  void Click(int x, int y) {
    // ClientOf gives the client area's screen position, which turns form coordinates into the
    // absolute ones xdotool needs. The --sync option makes xdotool wait for the pointer to arrive
    // before it clicks.
    const auto client = forms::testing::ClientOf(xid);
    forms::testing::Xdotool("mousemove --sync " + std::to_string(client.x + x) + " " +
                            std::to_string(client.y + y) + " click 1");
  }

  hidsys::FakeHidServices fake;
  // Members are built in declaration order: fake comes before the scope that takes it, and app
  // comes after both. They are destroyed in reverse order, so app goes first.
  hidsys::ScopedSystem scope{fake};
  hidsys::FakeHidServices::InterfaceId board = 0;
  forms::TApplication app{forms::MakePlatformBackend()};
  TForm1* form = nullptr;
  forms::TNotifyEvent show_handler;
  Fl_Window* window_at_show = nullptr;
  Fl_Window* window = nullptr;
  Window xid = None;
};

TEST_F(KetrelWindowTest, TheFormIsBuiltFromItsDescription) {
  EXPECT_EQ(form->Name(), "Form1");
  EXPECT_EQ(form->Caption(), "Vindar Ketrel Sample  tav3");
  EXPECT_EQ(form->ClientWidth(), 227);
  EXPECT_EQ(form->ClientHeight(), 219);
  EXPECT_EQ(form->Position(), forms::TPosition::poScreenCenter);
  EXPECT_FALSE(form->BorderIcons().Minimize);
  EXPECT_FALSE(form->BorderIcons().Maximize);
  // There are 24 components, and every one is owned by the form directly, even those placed inside
  // a group box.
  ASSERT_EQ(form->ComponentCount(), 24);
  for (int i = 0; i < form->ComponentCount(); ++i) {
    EXPECT_EQ(form->Components(i)->Owner(), form);
  }
  // Every component by its name in any case, those in the group boxes included.
  EXPECT_EQ(dynamic_cast<hidctl::TJvHidDeviceController*>(form->FindComponent("hidctl")),
            form->HidCtl);
  EXPECT_EQ(form->FindComponent<forms::TCheckBox>("Checkbox1"), form->CheckBox1);
  // Lookup ignores case, so "LABEL14" and "groupbox2" find Label14 and GroupBox2.
  EXPECT_EQ(form->FindComponent<forms::TLabel>("LABEL14"), form->Label14);
  EXPECT_EQ(form->FindComponent<forms::TGroupBox>("groupbox2"), form->GroupBox2);
  // Owner and parent differ: Label14 is owned by the form but its parent is GroupBox2.
  EXPECT_EQ(form->Label14->Parent(), form->GroupBox2);
  EXPECT_EQ(form->CheckBox6->Parent(), form->GroupBox1);

  const forms::TFont regular{.Name = "MS Sans Serif", .Height = 11};
  EXPECT_EQ(form->Label1->Font(), regular);
  EXPECT_EQ(form->CheckBox1->Font(), regular);
  EXPECT_EQ(form->Label2->Font(), (forms::TFont{.Name = "Arial", .Height = 27, .Bold = true,
                                                .Color = forms::clBlue,
                                                .Charset = forms::TFontCharset::Ansi}));
  EXPECT_EQ(form->Label2->Color(), forms::clWhite);
  EXPECT_EQ(form->Label2->Alignment(), forms::TAlignment::taCenter);
  EXPECT_FALSE(form->Label2->AutoSize());
  EXPECT_EQ(form->Label1->Color(), forms::clBtnFace);

  // The tags are powers of two, 1 << (n - 1) for box n.
  const int tags[] = {1, 2, 4, 8, 16, 32};
  const forms::TCheckBox* boxes[] = {form->CheckBox1, form->CheckBox2, form->CheckBox3,
                                     form->CheckBox4, form->CheckBox5, form->CheckBox6};
  for (int n = 1; n <= 6; ++n) {
    EXPECT_EQ(boxes[n - 1]->Tag(), tags[n - 1]);
    EXPECT_EQ(boxes[n - 1]->TabOrder(), n - 1);
    // The boxes stand 16 pixels apart inside their group box: box 1 at top 16, box 6 at 96.
    EXPECT_EQ(boxes[n - 1]->Top(), 16 * n);
    EXPECT_EQ(boxes[n - 1]->Caption(), "Led " + std::to_string(n));
  }
}

TEST_F(KetrelWindowTest, TheWindowFirstShowsTheStartTextsCentredOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(ShowForm());
  EXPECT_EQ(window_at_show, nullptr) << "OnShow ran after the window existed";
  EXPECT_EQ(form->Label1->Caption(), "Discovered device");  // the first scan found the board

  // The client area is exactly ClientWidth by ClientHeight, 227 by 219, so the decorations lie
  // outside it.
  const auto client = forms::testing::ClientOf(xid);
  EXPECT_EQ(client.w, 227);
  EXPECT_EQ(client.h, 219);
  int sx, sy, sw, sh;
  Fl::screen_xywh(sx, sy, sw, sh, 0);
  const auto frame = forms::testing::FrameOf(xid);
  // The frame's midpoint, decorations included, must lie within a pixel of the midpoint of screen
  // 0.
  EXPECT_NEAR(frame.x + frame.w / 2.0, sx + sw / 2.0, 1.0);
  EXPECT_NEAR(frame.y + frame.h / 2.0, sy + sh / 2.0, 1.0);
}

// Label2 is 105x29 at 24,29, so its centre column is 76; the widest readings do not fit it.
TEST_F(KetrelWindowTest, TheTemperatureIsBlueOnWhiteWholeAndCentredOnLabel2) {
  ASSERT_NO_FATAL_FAILURE(ShowForm());
  constexpr unsigned long kWhite = 0xFFFFFF, kBlack = 0x000000, kBlue = 0x0000FF;
  // Shape1's outline, and Label2's white box inside it.
  EXPECT_EQ(PixelAt(xid, 16, 24), kBlack);
  EXPECT_EQ(PixelAt(xid, 136, 64), kBlack);
  EXPECT_EQ(PixelAt(xid, 17, 25), kWhite);

  for (const char* text :
       {"OFF", "25.00 \xB0" "C", "4095.00 \xB0" "C", "4095.94 \xB0" "C", "0.06 \xB0" "C"}) {
    // The captions are Latin-1 bytes, which is why the width below is measured on their UTF-8
    // form.
    form->Label2->SetCaption(text);
    PumpFor(100ms);
    // Label2's rows across the whole form, taken at once.
    XImage* rows = XGetImage(fl_display, xid, 0, 29, 227, 29, AllPlanes, ZPixmap);
    ASSERT_NE(rows, nullptr);
    int left = -1, right = -1, top = -1, bottom = -1;
    // Columns are the outer loop, so left is the first column holding any blue pixel and right is
    // the last. Top and bottom track the highest and lowest blue rows.
    for (int x = 0; x < 227; ++x) {
      for (int y = 0; y < 29; ++y) {
        // The mask drops any bits above the 24 RGB bits that the image's pixel value may carry.
        if ((XGetPixel(rows, x, y) & 0xFFFFFF) != kBlue) continue;
        if (left < 0) left = x;
        right = x;
        if (top < 0 || y < top) top = y;
        bottom = std::max(bottom, y);
      }
    }
    XDestroyImage(rows);
    ASSERT_GE(left, 0) << text;
    // The text is measured with the same face and height through FLTK, so the expected width
    // matches what was drawn.
    fl_font(forms::fltk::FlFont(form->Label2->Font()), form->Label2->Font().Height);
    const double width = fl_width(forms::fltk::Latin1ToUtf8(text).c_str());
    EXPECT_NEAR(right - left + 1, width, 5) << text << " is shown whole";
    // Label2 spans columns 24 to 128, so text centred on it has its midpoint at 24 + 104 / 2 = 76,
    // with 2 pixels allowed either way.
    EXPECT_NEAR((left + right) / 2.0, 24 + 104 / 2.0, 2) << text << " is centred on Label2";
    EXPECT_GE(bottom - top, 17) << "digits of a 27 pixel font are about 19 high";
  }
  // The box shrinks back: nothing of a wide reading stays beside a narrow one.
  EXPECT_EQ(PixelAt(xid, 10, 40), PixelAt(xid, 10, 10));
  EXPECT_EQ(PixelAt(xid, 16, 40), kBlack);
}

TEST_F(KetrelWindowTest, TextsInTheButtonsBoxKeepClearOfEachOther) {
  ASSERT_NO_FATAL_FAILURE(ShowForm());
  // Kind byte 2 with every bit clear makes all six buttons read down.
  const std::uint8_t all_down[] = {0x02, 0x00, 0x00};
  // Feeds the report straight to the form's data handler, with no sender, instead of through the
  // fake board.
  form->HidCtlDeviceData(nullptr, 0, all_down, 3);
  const forms::TLabel* captions[] = {form->Label3, form->Label4, form->Label5,
                                     form->Label6, form->Label7, form->Label8};
  const forms::TLabel* states[] = {form->Label9,  form->Label10, form->Label11,
                                   form->Label12, form->Label13, form->Label14};
  for (int n = 0; n < 6; ++n) {
    EXPECT_EQ(states[n]->Caption(), "down");
    // Each caption must end before its state label starts, and each state label must stay 2 pixels
    // inside the group box's right edge.
    EXPECT_LT(captions[n]->Left() + captions[n]->Width(), states[n]->Left()) << n + 1;
    EXPECT_LE(states[n]->Left() + states[n]->Width(), form->GroupBox2->Width() - 2) << n + 1;
    EXPECT_GE(states[n]->Height(), 12);
  }
}

TEST_F(KetrelWindowTest, ClickingLedBoxesSendsTheirStateToTheBoard) {
  ASSERT_NO_FATAL_FAILURE(ShowForm());
  // The captions of CheckBox1 and CheckBox3: group box at 16,80, boxes at 8,16n.
  Click(16 + 8 + 35, 80 + 16 + 8);
  ASSERT_TRUE(PumpUntil([&] { return form->CheckBox1->Checked(); }));
  Click(16 + 8 + 35, 80 + 48 + 8);
  ASSERT_TRUE(PumpUntil([&] { return form->CheckBox3->Checked(); }));
  std::vector<std::vector<std::uint8_t>> sent;
  for (const auto& write : fake.Writes()) sent.push_back(write.bytes);
  // Each click sends the whole LED state as one two-byte write. LED 1 alone gives 0x01, and LEDs 1
  // and 3 together give 0x01 | 0x04 = 0x05.
  EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{{0x00, 0x01}, {0x00, 0x05}}));
}

}  // namespace
