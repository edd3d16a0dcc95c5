// The Win32 backend: a form's window driven through the system's own messages, its loop and the
// hand-over of calls from other threads.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/forms/hand_over_stress.hpp"
#include "tests/unit/forms/win32_probe.hpp"
#include "tests/wait_until.hpp"

namespace forms {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::PixelAt;

// A small form built entirely from a description: the label Title, the group box Box, and two
// check boxes inside Box whose OnClick both go to Clicked, which records each click with the box's
// state after it.
class TPanel : public TForm {
 public:
  explicit TPanel(TApplication& app) : TForm(app) {
    const std::vector<EventBinding> click = {{"OnClick", "Clicked"}};
    // The second argument ties names in the description to this object: the Field entries fill
    // Title, Led1 and Led2 from the components of those names, and Method resolves the handler
    // name "Clicked" to TPanel::Clicked on this.
    ReadDescription(
        {.Form = {.Name = "Panel",
                  .Caption = "Panel \xB0",
                  .Left = 3,
                  .Top = 3,
                  .ClientWidth = 200,
                  .ClientHeight = 120,
                  .Font = {.Height = 11},
                  .BorderIcons = {.SystemMenu = true, .Minimize = false, .Maximize = false},
                  .Position = TPosition::poDesigned},
         .Components = {{.Name = "Title",
                         .ClassName = "TLabel",
                         .Parent = "Panel",
                         .Bounds = {10, 4},
                         .Caption = "Title",
                         .AutoSize = true},
                        {.Name = "Box",
                         .ClassName = "TGroupBox",
                         .Parent = "Panel",
                         .Bounds = {100, 5, 90, 100},
                         .Caption = "Leds"},
                        // Created in the other order than their tab order.
                        {.Name = "Led2",
                         .ClassName = "TCheckBox",
                         .Parent = "Box",
                         .Bounds = {8, 40, 60, 17},
                         .Caption = "Led 2",
                         .TabOrder = 1,
                         .Events = click},
                        {.Name = "Led1",
                         .ClassName = "TCheckBox",
                         .Parent = "Box",
                         .Bounds = {8, 16, 60, 17},
                         .Caption = "Led 1",
                         .TabOrder = 0,
                         .Events = click}}},
        {.Fields = {Field("Title", Title), Field("Led1", Led1), Field("Led2", Led2)},
         .Methods = {Method("Clicked", this, &TPanel::Clicked)}});
  }

  void Clicked(TObject* sender) {
    // The cast holds because only the two check boxes bind to this handler.
    clicks.push_back({sender, dynamic_cast<TCheckBox*>(sender)->Checked()});
  }

  TLabel* Title = nullptr;
  TCheckBox* Led1 = nullptr;
  TCheckBox* Led2 = nullptr;
  // Pairs of sender and checked state, in the order the events arrived; the keyboard test compares
  // the whole list.
  std::vector<std::pair<TObject*, bool>> clicks;
};

class Win32FormsTest : public ::testing::Test {
 protected:
  // CreateForm fills panel, so every test reaches the form and its components through it; the
  // window stays hidden until ShowPanel.
  void SetUp() override { app.CreateForm(panel); }

  void ShowPanel() {
    panel->Show();
    // FormWindow searches only the calling thread's top-level windows, so a form shown by another
    // test program at the same time is not picked up.
    window = testing::FormWindow();
    ASSERT_NE(window, nullptr);
    // Group boxes are windows of the Button class, found here by their caption; the check boxes
    // are later looked up under this window, not under the form.
    box = Child(window, "Button", "Leds");
    ASSERT_NE(box, nullptr);
  }

  // A key pressed and released in the focused window, through the application's loop.
  void Press(WPARAM key) {
    HWND focus = GetFocus();
    ASSERT_NE(focus, nullptr);
    // Bit 0 of lParam gives a repeat count of one; for the key-up, bits 30 and 31 mark the key as
    // previously down and now being released.
    PostMessageA(focus, WM_KEYDOWN, key, 1);
    PostMessageA(focus, WM_KEYUP, key, 1 | 0xC0000000);
    // Posted messages only take effect once dispatched, so the application is pumped for a while
    // instead of returning at once.
    testing::PumpFor(app, 50ms);
  }

  TApplication app{MakePlatformBackend()};
  TPanel* panel = nullptr;
  HWND window = nullptr;
  HWND box = nullptr;
};

// The client origin, not the frame's corner, must land at Left and Top (3, 3), and the client size
// must equal ClientWidth by ClientHeight, 200 by 120; the caption's bytes must come back
// unchanged.
TEST_F(Win32FormsTest, ADesignedFormShowsItsClientAreaWhereItSaysInCodePage1252) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  EXPECT_EQ(testing::TextOf(window), "Panel \xB0");
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  EXPECT_EQ(origin.x, 3);
  EXPECT_EQ(origin.y, 3);
  const RECT client = testing::ClientRectOf(window);
  EXPECT_EQ(client.right, 200);
  EXPECT_EQ(client.bottom, 120);
}

// Trace: Space checks Led1, giving (Led1, true); Tab moves to Led2 by tab order; Space checks it,
// giving (Led2, true); BM_CLICK unchecks Led1, giving (Led1, false); SetChecked(false) from the
// program also raises Clicked, giving (Led2, false).
TEST_F(Win32FormsTest, CheckBoxesAnswerTheKeyboardInTabOrderAndEscapeDoesNotClose) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  HWND led1 = Child(box, "Button", "Led 1");
  HWND led2 = Child(box, "Button", "Led 2");
  SetFocus(led1);
  ASSERT_NO_FATAL_FAILURE(Press(VK_SPACE));
  ASSERT_NO_FATAL_FAILURE(Press(VK_TAB));
  EXPECT_EQ(GetFocus(), led2) << "Tab goes to Led2 although it was created first";
  ASSERT_NO_FATAL_FAILURE(Press(VK_SPACE));
  SendMessageA(led1, BM_CLICK, 0, 0);
  // A change made by the program shows in the window.
  panel->Led2->SetChecked(false);
  EXPECT_EQ(SendMessageA(led2, BM_GETCHECK, 0, 0), BST_UNCHECKED);

  EXPECT_EQ(
      panel->clicks,
      (std::vector<std::pair<TObject*, bool>>{
          {panel->Led1, true}, {panel->Led2, true}, {panel->Led1, false}, {panel->Led2, false}}));

  // Neither key may hide the form or end the application.
  ASSERT_NO_FATAL_FAILURE(Press(VK_ESCAPE));
  ASSERT_NO_FATAL_FAILURE(Press(VK_RETURN));
  EXPECT_TRUE(panel->Visible());
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_FALSE(app.Terminated());
}

TEST_F(Win32FormsTest, ALabelThatShrinksLeavesNothingOfItsLongerCaption) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  const COLORREF background = GetSysColor(COLOR_BTNFACE);
  panel->Title->SetCaption("A much longer title");
  // UpdateWindow paints the pending update region at once, so the pixels read next show the new
  // caption.
  UpdateWindow(window);
  // The long caption's right edge, taken while it is still long, bounds the strip that must be
  // cleared later.
  const int old_right = 10 + panel->Title->Width();
  int inked = 0;
  // Row 10 crosses the label's text, which starts at y = 4; a nonzero count shows the caption was
  // drawn at all, so the later check cannot pass on an empty area.
  for (int x = 10; x < old_right; ++x) inked += PixelAt(window, x, 10) != background;
  EXPECT_GT(inked, 0) << "the long caption was not painted";

  panel->Title->SetCaption("T");
  UpdateWindow(window);
  // From the short caption's right edge to the old one, over the label's full height, every pixel
  // must have the button face colour; the first stray one stops the test with its coordinates.
  for (int x = 10 + panel->Title->Width(); x < old_right; ++x) {
    for (int y = 4; y < 4 + panel->Title->Height(); ++y) {
      ASSERT_EQ(PixelAt(window, x, y), background) << x << "," << y;
    }
  }
}

TEST_F(Win32FormsTest, TheSystemsCloseEndsTheApplicationLoop) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  // PostMessageA only queues the close, so the loop that app.Run starts handles it whether it
  // arrives before or after Run begins.
  std::thread closer([this] { PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0); });
  app.Run();
  closer.join();
  EXPECT_FALSE(panel->Visible());
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(app.Terminated());
}

// A modal loop of the system's own (here a message box) dispatches the backend's wake message,
// so a thread that hands a call over is served while it runs.
TEST_F(Win32FormsTest, HandedOverCallsRunWhileAModalLoopRuns) {
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  const DWORD ui_thread = GetCurrentThreadId();
  // The message box of the UI thread, once it is up.
  auto message_box = [ui_thread] { return testing::ThreadWindow(ui_thread, "#32770", true); };
  std::atomic<bool> ran_inside = false;
  std::atomic<bool> served = false;
  std::thread worker([&] {
    HWND box_window = nullptr;
    while (!(box_window = message_box())) std::this_thread::sleep_for(5ms);
    // Should the hand-over never run, the box is closed after a while all the same.
    std::thread watchdog([&served, box_window] {
      if (!test_support::WaitUntil([&served] { return served.load(); })) {
        PostMessageA(box_window, WM_COMMAND, IDCANCEL, 0);
      }
    });
    // Invoke blocks the worker until the call has run on the UI thread, which at this point is
    // inside the message box's own loop; the call records that the box is still up and dismisses
    // it with OK.
    app.Invoker().Invoke([&] {
      ran_inside = message_box() != nullptr;
      PostMessageA(box_window, WM_COMMAND, IDOK, 0);
    });
    served = true;
    watchdog.join();
  });
  const int answer = MessageBoxA(window, "Waiting", "Panel", MB_OKCANCEL);
  // served is set on the worker only after Invoke returns, so the UI thread keeps serving the
  // application until then.
  EXPECT_TRUE(testing::PumpUntil(app, [&] { return served.load(); }));
  worker.join();
  EXPECT_TRUE(ran_inside);
  EXPECT_EQ(answer, IDOK);
}

TEST_F(Win32FormsTest, HandedOverCallsReachTheLoopUntilItEnds) {
  // Each hand-over changes the label's caption, so every call does real window work on the UI
  // thread while the form closes.
  testing::RunWhileHandingOver(app, [&](int n) { panel->Title->SetCaption(std::to_string(n)); });
}

}  // namespace
}  // namespace forms
