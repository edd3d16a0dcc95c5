/*
 * Tests the FLTK toolkit behind the gadget interface. A fixture builds the shared panel hidden,
 * and each test either inspects the FLTK widgets it produced or shows the window and drives it
 * through the X server and the window manager. Show maps the window and waits until the window
 * manager keeps it above; Activate, PressKey and NextEvent then feed input and read the toolkit's
 * events back. Other tests hand calls to the UI thread from other threads and check that they run
 * there, also inside a message box, and that Shutdown releases the callers still waiting.
 * Conversion between Latin-1 and UTF-8 is checked on its own.
 */
#include "platform/gadgets/fltk/fltk_toolkit.hpp"

#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>

#include <atomic>
#include <thread>

#include "platform/gadgets/fltk/latin1.hpp"
#include "platform/gadgets/fltk/widgets.hpp"
#include "platform/gadgets/metrics.hpp"
#include "pyrola/resources/icon.hpp"
#include "tests/unit/gadgets/fltk_test_support.hpp"

namespace gadgets::fltk {
namespace {

using namespace gadgets::testing;

class FltkToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The icon set here is read back from _NET_WM_ICON in the test of the shown window.
    toolkit.SetWindowIcon(pyrola::kIcon);
    BuildPanel(toolkit);
    window = toolkit.WindowWidget(0);
    ASSERT_NE(window, nullptr);
  }

  void Show() {
    // HideWindow with false shows the window. Mapping happens asynchronously, so the wait polls
    // until the X server reports it viewable and the window manager has added the above state that
    // StickyWindow in BuildPanel asks for.
    toolkit.HideWindow(0, false);
    ASSERT_TRUE(PumpUntil([&] {
      XWindowAttributes attributes{};
      return fl_xid(window) && XGetWindowAttributes(fl_display, fl_xid(window), &attributes) &&
             attributes.map_state == IsViewable &&
             HasAtom(fl_xid(window), "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
    })) << "the window manager did not map the window above the others";
  }

  // Gives the window the keyboard focus, through the window manager.
  void Activate() {
    // windowactivate --sync returns once the window is active, and RunPumping keeps FLTK serving
    // the display meanwhile; FLTK still has to handle the focus event before Fl::focus is set.
    ASSERT_EQ(RunPumping("xdotool windowactivate --sync " + std::to_string(fl_xid(window))), 0);
    ASSERT_TRUE(PumpUntil([&] { return Fl::focus() != nullptr; }));
  }

  // Delivers a key press to the window as FLTK would from the X server.
  void PressKey(int key, int state = 0) {
    // Fills FLTK's current-event globals by hand and dispatches straight to the window, bypassing
    // the X server; only Space carries text, one byte long.
    Fl::e_keysym = key;
    Fl::e_state = state;
    Fl::e_text = const_cast<char*>(key == ' ' ? " " : "");
    Fl::e_length = key == ' ' ? 1 : 0;
    Fl::handle(FL_KEYBOARD, window);
  }

  // The next event, passing over those the field raises as it gains and loses the focus.
  Event NextEvent() {
    // The field raises gadget events as it gains and loses the focus, so only other kinds of
    // events or events of other gadgets are returned; this blocks until one arrives.
    for (;;) {
      const Event event = toolkit.WaitWindowEvent();
      if (event.type != EventType::kGadget || event.number != kField) return event;
    }
  }

  FltkToolkit toolkit;
  GadgetWindow* window = nullptr;
};

TEST_F(FltkToolkitTest, BuildsTheGadgetsHiddenWithTheirTextsFontsAndColours) {
  EXPECT_FALSE(window->shown());
  EXPECT_EQ(window->w(), 230);
  EXPECT_EQ(window->h(), 220);
  EXPECT_STREQ(window->label(), "Panel");
  EXPECT_EQ(window->color(), FL_BACKGROUND_COLOR);

  auto* field = toolkit.GadgetWidget(kField);
  ASSERT_NE(dynamic_cast<ReadOnlyField*>(field), nullptr);
  // Points to pixels: 22 × 96 / 72 = 29.3, which gives 29.
  EXPECT_EQ(field->labelsize(), 29);  // 22 points at 96 dpi
  EXPECT_STREQ(Fl::get_font(field->labelfont()), "BArial");
  // The colour 0xDF0000 given in BuildPanel keeps red in the low byte, so it reads as red 0, green
  // 0, blue 0xDF = 223.
  EXPECT_EQ(field->labelcolor(), fl_rgb_color(0, 0, 223));
  EXPECT_EQ(field->color(), FL_WHITE);
  EXPECT_EQ(field->box(), FL_DOWN_BOX);
  EXPECT_EQ(toolkit.GetGadgetText(kField), "OFF");

  auto* status = toolkit.GadgetWidget(kStatus);
  // 8 × 96 / 72 = 10.7, which gives 11.
  EXPECT_EQ(status->labelsize(), 11);  // the default GUI font, 8 points
  EXPECT_NE(status->labelfont(), field->labelfont());
  EXPECT_EQ(status->labelcolor(), FL_FOREGROUND_COLOR);

  // Text gadget flags: 1 centres, 2 right-aligns, 0 left-aligns.
  auto horizontal = [&](int gadget) {
    return toolkit.GadgetWidget(gadget)->align() & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT);
  };
  EXPECT_EQ(horizontal(kStatus), FL_ALIGN_CENTER);
  // Gadget 10 is the first caption, "Button 1:", built with kTextRight; gadget 11 is the first
  // state text, built with flag 0.
  EXPECT_EQ(horizontal(10), FL_ALIGN_RIGHT);
  EXPECT_EQ(horizontal(11), FL_ALIGN_LEFT);

  EXPECT_NE(dynamic_cast<GroupFrame*>(toolkit.GadgetWidget(2)), nullptr);
  EXPECT_STREQ(toolkit.GadgetWidget(2)->label(), "Leds");
  auto* led = dynamic_cast<Fl_Check_Button*>(toolkit.GadgetWidget(kFirstLed + 5));
  ASSERT_NE(led, nullptr);
  EXPECT_STREQ(led->label(), "Led 6");
  EXPECT_EQ(toolkit.GetGadgetState(kFirstLed + 5), 0);
  EXPECT_EQ(toolkit.GetGadgetText(20), "Button 6:");
}

TEST_F(FltkToolkitTest, TextChangesKeepColoursAndConvertLatin1) {
  // Texts come in as Latin-1 bytes. GetGadgetText returns them unchanged, while the widget's label
  // holds UTF-8, in which the byte 0xB0 becomes 0xC2 0xB0.
  toolkit.SetGadgetText(kField,
                        "-0.3 \xB0"
                        "C");
  toolkit.SetGadgetText(kFirstState, "Down");
  toolkit.SetGadgetText(kFirstState + 2, "Down");
  toolkit.SetGadgetText(kStatus, "mail@board");
  toolkit.SetGadgetText(kFirstLed, "Led @1");
  toolkit.SetGadgetText(kFirstLed + 1, nullptr);

  EXPECT_EQ(toolkit.GetGadgetText(kField),
            "-0.3 \xB0"
            "C");
  EXPECT_STREQ(toolkit.GadgetWidget(kField)->label(),
               "-0.3 \xC2\xB0"
               "C");
  // A text change keeps the colour set before; only kFirstState was given a colour, so the state
  // text two numbers on keeps the default.
  EXPECT_EQ(toolkit.GadgetWidget(kField)->labelcolor(), fl_rgb_color(0, 0, 223));
  EXPECT_EQ(toolkit.GadgetWidget(kFirstState)->labelcolor(), fl_rgb_color(0, 0, 199));
  EXPECT_EQ(toolkit.GadgetWidget(kFirstState + 2)->labelcolor(), FL_FOREGROUND_COLOR);
  // '@' starts a symbol in FLTK's own labels, so it is doubled there.
  EXPECT_STREQ(toolkit.GadgetWidget(kStatus)->label(), "mail@board");
  EXPECT_EQ(toolkit.GetGadgetText(kFirstLed), "Led @1");
  // GetGadgetText reports the text as given, not the doubled form stored in the label.
  EXPECT_STREQ(toolkit.GadgetWidget(kFirstLed)->label(), "Led @@1");
  EXPECT_EQ(toolkit.GetGadgetText(kFirstLed + 1), "");
}

TEST_F(FltkToolkitTest, EditableStringGadgetsTakeTextFontAndColourAsTheirInput) {
  // Without the read-only flag, a string gadget becomes an Fl_Input, and the font and colour go to
  // its text rather than to its label.
  ASSERT_NE(toolkit.StringGadget(30, 4, 190, 100, 20, "caf\xE9", 0), 0);
  toolkit.SetGadgetFont(30, toolkit.FontID(2));
  // Rgb(255, 0, 0) arrives in FLTK as red 255, unlike the raw 0xDF0000 used above.
  toolkit.SetGadgetColor(30, kFrontColor, Rgb(255, 0, 0));
  auto* input = dynamic_cast<Fl_Input*>(toolkit.GadgetWidget(30));
  ASSERT_NE(input, nullptr);
  EXPECT_STREQ(input->value(), "caf\xC3\xA9");
  EXPECT_EQ(input->textsize(), 29);
  EXPECT_EQ(input->textcolor(), fl_rgb_color(255, 0, 0));
  input->value("na\xC3\xAFve \xE2\x82\xAC");  // as if typed
  // The two-byte sequence 0xC3 0xAF turns back into the single byte 0xEF, and the three-byte
  // sequence, which has no Latin-1 byte, becomes '?'.
  EXPECT_EQ(toolkit.GetGadgetText(30), "na\xEFve ?");
}

TEST_F(FltkToolkitTest, MissingNumbersDoNothing) {
  // Number 42 is not a gadget and 5 is not a window, so each call must return without effect, and
  // the queries answer 0 or empty.
  toolkit.SetGadgetText(42, "x");
  toolkit.SetGadgetColor(42, kFrontColor, 0);
  toolkit.SetGadgetFont(kStatus, 987654);  // no such font
  toolkit.StickyWindow(5, true);
  toolkit.HideWindow(5, false);
  toolkit.AddWindowTimer(5, 1, 400);
  EXPECT_EQ(toolkit.GetGadgetText(42), "");
  EXPECT_EQ(toolkit.GetGadgetState(42), 0);
  EXPECT_EQ(toolkit.GetGadgetState(kStatus), 0);
  EXPECT_EQ(toolkit.FontID(7), 0);
  EXPECT_EQ(toolkit.GadgetWidget(kStatus)->labelsize(), 11);
}

TEST_F(FltkToolkitTest, ShowsCentredFixedInSizeKeptAboveWithItsIcon) {
  Show();
  const Window xid = fl_xid(window);
  std::vector<long> frame;
  ASSERT_TRUE(
      PumpUntil([&] { return (frame = ReadLongProperty(xid, "_NET_FRAME_EXTENTS")).size() == 4; }));
  const long left = frame[0], right = frame[1], top = frame[2], bottom = frame[3];
  EXPECT_GT(top, 0) << "a title bar";

  XWindowAttributes attributes{};
  XGetWindowAttributes(fl_display, xid, &attributes);
  EXPECT_EQ(attributes.width, 230);
  EXPECT_EQ(attributes.height, 220);
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(fl_display, xid, RootWindow(fl_display, fl_screen), 0, 0, &root_x, &root_y,
                        &child);
  const Rect screen = PrimaryScreen();
  // The outer frame, client plus extents, must be centred on the primary screen, so the client's
  // root position minus the left and top extents must equal the centred corner.
  const Rect outer = CentreOnScreen(screen, static_cast<int>(230 + left + right),
                                    static_cast<int>(220 + top + bottom));
  EXPECT_EQ(root_x - left, outer.x);
  EXPECT_EQ(root_y - top, outer.y);

  EXPECT_TRUE(HasAtom(xid, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_MINIMIZE"));
  EXPECT_FALSE(HasAtom(xid, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_MAXIMIZE_HORZ"));
  EXPECT_FALSE(HasAtom(xid, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_RESIZE"));

  const std::vector<long> icon = ReadLongProperty(xid, "_NET_WM_ICON");
  // _NET_WM_ICON holds the width and height, then one ARGB value per pixel, row by row; index 2 is
  // the top-left pixel, and 2 + 6 × 32 + 2 is row 6, column 2.
  ASSERT_GE(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon[0], 32);
  EXPECT_EQ(icon[1], 32);
  EXPECT_EQ(icon[2] & 0xFF000000, 0) << "a transparent corner";
  EXPECT_EQ(icon[2 + 6 * 32 + 2] & 0xFFFFFFFF, 0xFF7CC576) << "the board's highlight, as ARGB";

  toolkit.StickyWindow(0, false);
  // Clearing the sticky flag must make the window manager drop the above state.
  EXPECT_TRUE(PumpUntil([&] { return !HasAtom(xid, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"); }));
}

TEST_F(FltkToolkitTest, TabMovesTheFocusRoundTheFieldAndCheckBoxes) {
  Show();
  // The test starts on the field; after each Tab it records which of the field and the six check
  // boxes holds the focus, or -1 for anything else.
  toolkit.GadgetWidget(kField)->take_focus();
  std::vector<int> forward;
  for (int i = 0; i < 7; ++i) {
    PressKey(FL_Tab);
    forward.push_back(Fl::focus() == toolkit.GadgetWidget(kField) ? kField : -1);
    for (int led = kFirstLed; led < kFirstLed + 6; ++led) {
      if (Fl::focus() == toolkit.GadgetWidget(led)) forward.back() = led;
    }
  }
  // Tab goes through the six check boxes in number order and wraps round to the field, passing
  // over the status text, the frames and the state texts.
  EXPECT_EQ(forward, (std::vector<int>{3, 4, 5, 6, 7, 8, 1}));

  // Shift+Tab from the field goes back to the last check box.
  PressKey(FL_Tab, FL_SHIFT);
  EXPECT_EQ(Fl::focus(), toolkit.GadgetWidget(kFirstLed + 5));
  PressKey(FL_Down);  // only Tab moves the focus
  EXPECT_EQ(Fl::focus(), toolkit.GadgetWidget(kFirstLed + 5));
}

TEST_F(FltkToolkitTest, CheckBoxesRaiseTheirEventAfterTheFlip) {
  Show();
  const std::string xid = std::to_string(fl_xid(window));
  // The point (28, 136) lies in the third check box, gadget 5, whose row starts at y = 88 + 2 × 20
  // = 128 and is 16 high.
  ASSERT_EQ(RunPumping("xdotool mousemove --window " + xid + " 28 136 click 1"), 0);
  Event event = NextEvent();
  EXPECT_EQ(event.type, EventType::kGadget);
  EXPECT_EQ(event.window, 0);
  EXPECT_EQ(event.number, 5);
  // The event comes after the flip, so the state read back is already the new one.
  EXPECT_EQ(toolkit.GetGadgetState(5), 1);

  toolkit.GadgetWidget(5)->take_focus();
  PressKey(' ');
  event = NextEvent();
  EXPECT_EQ(event.number, 5);
  EXPECT_EQ(toolkit.GetGadgetState(5), 0);
}

TEST_F(FltkToolkitTest, EscapeDoesNotCloseButTheWindowManagerAndAltF4Do) {
  Show();
  Activate();
  ASSERT_EQ(RunPumping("xdotool key Escape"), 0);
  // Anything Escape raised is queued before the tick of a timer added now.
  toolkit.AddWindowTimer(0, 9, 50);
  EXPECT_EQ(NextEvent().type, EventType::kTimer);
  toolkit.AddWindowTimer(0, 9, 60000);

  // This is the same request a pager sends: a _NET_CLOSE_WINDOW client message to the root window,
  // which the window manager turns into a close of this window.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = fl_xid(window);
  close.xclient.message_type = Intern("_NET_CLOSE_WINDOW");
  close.xclient.format = 32;
  XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &close);
  XFlush(fl_display);
  Event event = NextEvent();
  EXPECT_EQ(event.type, EventType::kCloseWindow);
  EXPECT_EQ(event.window, 0);
  // The toolkit reports the close as an event and leaves the window shown.
  EXPECT_TRUE(window->shown()) << "closing is the program's decision";

  // Alt+F4 reaches the window manager as a real key, so the window is activated again first.
  Activate();
  ASSERT_EQ(RunPumping("xdotool key alt+F4"), 0);
  event = NextEvent();
  EXPECT_EQ(event.type, EventType::kCloseWindow);
}

TEST_F(FltkToolkitTest, OtherThreadsChangeTextsWhileTheUiThreadWaits) {
  Show();
  std::thread::id served_on;
  std::thread reader([&] {
    // These calls run on another thread while the UI thread is blocked in NextEvent.
    toolkit.SetGadgetText(kField,
                          "25.0 \xB0"
                          "C");
    toolkit.SetGadgetText(kFirstState, "Down");
    // The UI thread waits without a timer: only the hand-over can wake it.
    toolkit.CallOnUiThread([&] {
      served_on = std::this_thread::get_id();
      // do_callback on the window raises a close event, which ends NextEvent on the UI thread.
      window->do_callback();  // a close request, to end the wait below
    });
  });
  const Event event = NextEvent();
  reader.join();
  EXPECT_EQ(event.type, EventType::kCloseWindow);
  EXPECT_EQ(served_on, std::this_thread::get_id());
  EXPECT_EQ(toolkit.GetGadgetText(kField),
            "25.0 \xB0"
            "C");
  EXPECT_EQ(toolkit.GetGadgetText(kFirstState), "Down");
  EXPECT_EQ(toolkit.GadgetWidget(kFirstState)->labelcolor(), fl_rgb_color(0, 0, 199));
}

TEST_F(FltkToolkitTest, MessageBoxServesHandedOverCallsUntilDismissed) {
  Show();
  std::string title;
  bool has_error_sign = false;
  std::thread reader([&] {
    toolkit.SetGadgetText(kField, "26.0");
    toolkit.CallOnUiThread([&] {
      // While MessageRequester runs, its box is FLTK's modal window. The hand-over runs inside the
      // box's loop, notes its title and whether an ErrorSign is among its children, then hides it
      // to dismiss it.
      Fl_Window* box = Fl::modal();
      ASSERT_NE(box, nullptr);
      title = box->label();
      for (int i = 0; i < box->children(); ++i) {
        has_error_sign |= dynamic_cast<ErrorSign*>(box->child(i)) != nullptr;
      }
      box->hide();
    });
  });
  // The title is given as Latin-1 and read back from the box as UTF-8, with 0xB0 becoming 0xC2
  // 0xB0; dismissing the box by hiding it yields 1.
  EXPECT_EQ(toolkit.MessageRequester("Panel \xB0", "No device", kMessageError), 1);
  reader.join();
  EXPECT_EQ(title, "Panel \xC2\xB0");
  EXPECT_TRUE(has_error_sign);
  EXPECT_EQ(toolkit.GetGadgetText(kField), "26.0");
}

TEST_F(FltkToolkitTest, ShutdownReleasesBlockedCallersAndEverything) {
  std::atomic<bool> calling{false};
  std::atomic<int> result{-1};
  std::thread reader([&] {
    calling = true;
    // Nothing on the UI thread serves this call, so it can only end through Shutdown, and its
    // result tells whether it ran.
    result = toolkit.CallOnUiThread([] {}) ? 1 : 0;
  });
  while (!calling) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // most likely blocked by now; dropped either way
  toolkit.Shutdown();
  reader.join();
  EXPECT_EQ(result, 0);
  // Shutdown leaves no window, gadget or font behind, so the lookups answer null and 0.
  EXPECT_EQ(toolkit.WindowWidget(0), nullptr);
  EXPECT_EQ(toolkit.GadgetWidget(kField), nullptr);
  EXPECT_EQ(toolkit.FontID(2), 0);
  // A text change from another thread after Shutdown must return rather than block.
  std::thread late([&] { toolkit.SetGadgetText(kField, "late"); });
  late.join();
  // After Shutdown the event wait answers a close at once, and opening a window answers 0.
  EXPECT_EQ(toolkit.WaitWindowEvent().type, EventType::kCloseWindow);
  EXPECT_EQ(toolkit.OpenWindow(1, 0, 0, 10, 10, "late", 0), 0);
}

TEST_F(FltkToolkitTest, WaitingForATimerDoesNotSpin) {
  Show();
  toolkit.AddWindowTimer(0, 1, 400);
  // The counter is static because Fl::add_check takes a plain function pointer, so the lambda
  // cannot capture.
  static int waits;
  waits = 0;
  auto count = [](void*) { ++waits; };
  // FLTK calls the check once each time its event wait is about to block, so the count tells how
  // many times the wait went round.
  Fl::add_check(count);
  for (int tick = 0; tick < 3; ++tick) {
    const Event event = NextEvent();
    EXPECT_EQ(event.type, EventType::kTimer);
    EXPECT_EQ(event.number, 1);
  }
  Fl::remove_check(count);
  std::printf("%d waits for 3 ticks of 400 ms\n", waits);
  // Three ticks 400 ms apart should cost few waits; a wait that returns without blocking would
  // push the count far past 100.
  EXPECT_LT(waits, 100) << "the event wait spins";
}

TEST(Latin1, ConvertsBothWays) {
  EXPECT_EQ(Latin1ToUtf8("25.0 \xB0"
                         "C"),
            "25.0 \xC2\xB0"
            "C");
  // Bytes below 0x80 stay single bytes; 0xFF becomes the two bytes 0xC3 0xBF.
  EXPECT_EQ(Latin1ToUtf8("\xFF\x7F"), "\xC3\xBF\x7F");
  struct Case {
    const char* utf8;
    const char* latin1;
  };
  // Each case converts UTF-8 to Latin-1. Each sequence for a code point past 0xFF becomes one '?',
  // whether it is two, three or four bytes long, and so does a sequence cut short or a stray
  // continuation byte.
  for (const Case& c : {Case{"25.0 \xC2\xB0"
                             "C",
                             "25.0 \xB0"
                             "C"},
                        Case{"\xC3\xBF", "\xFF"},
                        Case{"\xE2\x82\xAC"
                             "1",
                             "?1"} /* euro sign */,
                        Case{"\xC4\x80", "?"}, Case{"a\xC3", "a?"} /* cut short */,
                        Case{"\x80z", "?z"}, Case{"\xF0\x9F\x98\x80!", "?!"}}) {
    EXPECT_EQ(Utf8ToLatin1(c.utf8), c.latin1) << c.utf8;
  }
}

}  // namespace
}  // namespace gadgets::fltk
