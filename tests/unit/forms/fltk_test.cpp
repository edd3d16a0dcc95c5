// The FLTK backend in a real window under a window manager (scripts/with-display).
#include "tests/unit/forms/x11_probe.hpp"

#include <FL/Fl_Window.H>

#include <algorithm>
#include <vector>

#include "platform/forms/application.hpp"
#include "platform/forms/fltk/fltk_window.hpp"
#include "tests/unit/forms/hand_over_stress.hpp"

namespace forms {
namespace {

using namespace std::chrono_literals;
using testing::PumpFor;
using testing::PumpUntil;

const char* const kIcon[] = {"2 2 2 1", "a c #FF0000", "b c #0000FF", "ab", "ba"};

class TPanel : public TForm {
 public:
  explicit TPanel(TApplication& app) : TForm(app) {
    const TFont small{.Height = 11};
    const TFont big{.Name = "Arial", .Height = 20, .Bold = true, .Color = clBlue};
    const std::vector<EventBinding> click = {{"OnClick", "Clicked"}};
    ReadDescription(
        {.Form = {.Name = "Panel", .Caption = "Panel \xB0", .Left = 3, .Top = 3,
                  .ClientWidth = 200, .ClientHeight = 120, .Font = small,
                  .BorderIcons = {.SystemMenu = true, .Minimize = false, .Maximize = false},
                  .Position = TPosition::poScreenCenter},
         .Components =
             {{.Name = "Title", .ClassName = "TLabel", .Parent = "Panel", .Bounds = {10, 4},
               .Caption = "Title", .AutoSize = true},
              {.Name = "Shape", .ClassName = "TShape", .Parent = "Panel",
               .Bounds = {10, 25, 80, 34}, .Shape = ShapeRecord{}},
              {.Name = "Big", .ClassName = "TLabel", .Parent = "Panel",
               .Bounds = {14, 28, 72, 26}, .Caption = "OFF", .Font = big, .Color = clWhite,
               .Alignment = TAlignment::taCenter},
              {.Name = "Box", .ClassName = "TGroupBox", .Parent = "Panel",
               .Bounds = {100, 5, 90, 100}, .Caption = "Leds"},
              // Created in the other order than their tab order.
              {.Name = "Led2", .ClassName = "TCheckBox", .Parent = "Box",
               .Bounds = {8, 40, 60, 17}, .Caption = "Led 2", .TabOrder = 1, .Events = click},
              {.Name = "Led1", .ClassName = "TCheckBox", .Parent = "Box",
               .Bounds = {8, 16, 60, 17}, .Caption = "Led 1", .TabOrder = 0, .Events = click}}},
        {.Fields = {Field("Title", Title), Field("Big", Big), Field("Led1", Led1),
                    Field("Led2", Led2)},
         .Methods = {Method("Clicked", this, &TPanel::Clicked)}});
  }

  void Clicked(TObject* sender) { clicks.push_back(sender); }

  TLabel* Title = nullptr;
  TLabel* Big = nullptr;
  TCheckBox* Led1 = nullptr;
  TCheckBox* Led2 = nullptr;
  std::vector<TObject*> clicks;
};

class FltkFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.SetIcon(kIcon);
    app.CreateForm(panel);
  }

  // Shows the panel and waits until the window manager has framed it and given it the focus.
  void ShowPanel() {
    panel->Show();
    window = Fl::first_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PumpUntil([&] {
      return window->shown() && testing::ActiveWindow() == fl_xid(window) &&
             testing::FrameOf(fl_xid(window)).h > window->h();
    })) << "the window manager did not frame and focus the window";
    PumpFor(100ms);  // the first paint
    xid = fl_xid(window);
  }

  // The screen position of a point in the client area.
  std::string ScreenPoint(int x, int y) {
    const auto client = testing::ClientOf(xid);
    return std::to_string(client.x + x) + " " + std::to_string(client.y + y);
  }

  TApplication app{MakePlatformBackend()};
  TPanel* panel = nullptr;
  Fl_Window* window = nullptr;
  Window xid = None;
};

TEST(FltkTextTest, Latin1BecomesUtf8) {
  EXPECT_EQ(fltk::Latin1ToUtf8("25.00 \xB0" "C"), "25.00 \xC2\xB0" "C");
  EXPECT_EQ(fltk::Latin1ToUtf8("\xC4\xFF" "a"), "\xC3\x84\xC3\xBF" "a");
  EXPECT_EQ(fltk::Latin1ToUtf8(""), "");
}

TEST_F(FltkFormsTest, TheWindowIsCentredFixedInSizeAndOffersNoResizeOrMaximise) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  EXPECT_EQ(window->label(), std::string("Panel \xC2\xB0"));
  const auto client = testing::ClientOf(xid);
  EXPECT_EQ(client.w, 200);
  EXPECT_EQ(client.h, 120);

  // The frame, title bar included, is centred on the screen, not where the description put it.
  int sx, sy, sw, sh;
  Fl::screen_xywh(sx, sy, sw, sh, 0);
  const auto frame = testing::FrameOf(xid);
  EXPECT_NEAR(frame.x + frame.w / 2.0, sx + sw / 2.0, 1.0);
  EXPECT_NEAR(frame.y + frame.h / 2.0, sy + sh / 2.0, 1.0);

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(fl_display, xid, &hints, &supplied));
  EXPECT_EQ(hints.min_width, 200);
  EXPECT_EQ(hints.max_width, 200);
  EXPECT_EQ(hints.min_height, 120);
  EXPECT_EQ(hints.max_height, 120);

  // The window manager's own verdict. It may keep minimising, which openbox always offers.
  const auto actions = testing::AtomNames(xid, "_NET_WM_ALLOWED_ACTIONS");
  auto offers = [&](const char* action) {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
  };
  EXPECT_TRUE(offers("_NET_WM_ACTION_CLOSE"));
  EXPECT_TRUE(offers("_NET_WM_ACTION_MOVE"));
  EXPECT_FALSE(offers("_NET_WM_ACTION_RESIZE"));
  EXPECT_FALSE(offers("_NET_WM_ACTION_MAXIMIZE_HORZ"));
  EXPECT_FALSE(offers("_NET_WM_ACTION_MAXIMIZE_VERT"));
  // What was asked for: functions move and close only, no minimise or maximise buttons.
  const auto motif = testing::Property(xid, "_MOTIF_WM_HINTS", AnyPropertyType);
  ASSERT_EQ(motif.size(), 5u);
  EXPECT_EQ(motif[1], 4u | 32u);
  EXPECT_EQ(motif[2] & (32u | 64u), 0u);

  // A resize asked of the window manager is refused.
  XResizeWindow(fl_display, xid, 400, 300);
  PumpFor(200ms);
  EXPECT_EQ(testing::ClientOf(xid).w, 200);
  EXPECT_EQ(testing::ClientOf(xid).h, 120);

  const auto icon = testing::Property(xid, "_NET_WM_ICON", XA_CARDINAL);
  ASSERT_EQ(icon.size(), 2u + 4u);
  EXPECT_EQ(icon[0], 2u);
  EXPECT_EQ(icon[2] & 0xFFFFFFu, 0xFF0000u);
}

TEST_F(FltkFormsTest, EscapeLeavesTheFormOpenTheWindowManagersCloseClosesIt) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  testing::Xdotool("key Escape");
  PumpFor(300ms);
  EXPECT_TRUE(panel->Visible());
  EXPECT_TRUE(window->shown());
  EXPECT_FALSE(app.Terminated());

  testing::RequestClose(xid);
  ASSERT_TRUE(PumpUntil([&] { return !panel->Visible(); }));
  EXPECT_FALSE(window->shown());
  EXPECT_TRUE(app.Terminated()) << "the main form closed";
}

TEST_F(FltkFormsTest, MouseAndSpaceBarToggleCheckBoxesAndTabFollowsTheTabOrder) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  // The first box in tab order has the focus: space toggles it.
  testing::Xdotool("key space");
  ASSERT_TRUE(PumpUntil([&] { return panel->Led1->Checked(); }));
  // Tab goes to Led2 although it was created first.
  testing::Xdotool("key Tab space");
  ASSERT_TRUE(PumpUntil([&] { return panel->Led2->Checked(); }));
  // A click on Led2's caption clears it again.
  testing::Xdotool("mousemove --sync " + ScreenPoint(100 + 8 + 30, 5 + 40 + 8) + " click 1");
  ASSERT_TRUE(PumpUntil([&] { return !panel->Led2->Checked(); }));
  EXPECT_EQ(panel->clicks, (std::vector<TObject*>{panel->Led1, panel->Led2, panel->Led2}));

  // A change made by the program shows in the window.
  panel->Led1->SetChecked(false);
  PumpFor(50ms);
  testing::Xdotool("key shift+Tab space");
  ASSERT_TRUE(PumpUntil([&] { return panel->Led1->Checked(); }));
}

TEST_F(FltkFormsTest, LabelsAndShapesPaintAsDescribed) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  constexpr unsigned long kWhite = 0xFFFFFF, kBlack = 0x000000, kBlue = 0x0000FF;
  // The shape's outline and fill, the fixed label's own white background over it.
  EXPECT_EQ(testing::PixelAt(xid, 10, 25), kBlack);
  EXPECT_EQ(testing::PixelAt(xid, 89, 58), kBlack);
  EXPECT_EQ(testing::PixelAt(xid, 11, 26), kWhite);
  EXPECT_EQ(testing::PixelAt(xid, 14, 28), kWhite);

  // The blue caption is centred in the fixed label.
  int left = -1, right = -1;
  for (int x = 14; x < 14 + 72; ++x) {
    for (int y = 28; y < 28 + 26; ++y) {
      if (testing::PixelAt(xid, x, y) == kBlue) {
        if (left < 0) left = x;
        right = x;
      }
    }
  }
  ASSERT_GE(left, 0) << "no caption painted";
  EXPECT_NEAR((left - 14) - (14 + 71 - right), 0, 2);

  // An auto-sized label that shrinks leaves nothing of its longer caption behind.
  const unsigned long background = testing::PixelAt(xid, 195, 115);
  panel->Title->SetCaption("A much longer title");
  PumpFor(100ms);
  const int old_right = 10 + panel->Title->Width();
  panel->Title->SetCaption("T");
  PumpFor(100ms);
  for (int x = 10 + panel->Title->Width() + 1; x < old_right; ++x) {
    for (int y = 4; y < 4 + panel->Title->Height(); ++y) {
      ASSERT_EQ(testing::PixelAt(xid, x, y), background) << x << "," << y;
    }
  }
}

// Changes are drawn at the screen's pace, not one by one: after a burst of them, to two labels
// at once, the window shows the last state of each, as a full repaint of it does.
TEST_F(FltkFormsTest, LabelsChangedInABurstEndUpDrawnAsTheyWereLastSet) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  auto client_pixels = [&] {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(fl_display, xid, 0, 0, 100, 60, AllPlanes, ZPixmap);
    if (!image) return pixels;
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 100; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
    }
    XDestroyImage(image);
    return pixels;
  };
  for (int i = 0; i < 500; ++i) {
    panel->Big->SetCaption(std::to_string(i));
    if (i % 7 == 0) panel->Title->SetCaption("Title " + std::to_string(i));
    Fl::check();
  }
  panel->Big->SetCaption("ON");
  panel->Title->SetCaption("Done");
  PumpFor(100ms);
  const auto shown = client_pixels();
  window->redraw();
  PumpFor(100ms);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown, client_pixels());
}

TEST_F(FltkFormsTest, HandedOverCallsReachTheLoopUntilItEnds) {
  testing::RunWhileHandingOver(app, [&](int n) { panel->Title->SetCaption(std::to_string(n)); });
}

}  // namespace
}  // namespace forms
