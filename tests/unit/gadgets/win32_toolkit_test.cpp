// The Win32 toolkit, checked through the system's own queries on a window built as Pyrola builds
// its own. Runs under Wine inside a display.
#include "platform/gadgets/win32/win32_toolkit.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gadgets/metrics.hpp"
#include "pyrola/resources/icon.hpp"
#include "pyrola/window.hpp"
#include "tests/unit/gadgets/win32_test_support.hpp"
#include "tests/wait_until.hpp"

namespace gadgets::win32 {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;
using testing::EventsUntilClose;

// These are compared with GetTextColor as COLORREF values, in 0x00BBGGRR order.
constexpr std::uint32_t kFieldColour = 0xDF0000;
constexpr std::uint32_t kButton1Colour = 0xC70000;
// With the degree sign of code page 1252.
constexpr char kShownTemperature[] =
    "25.0 \xB0"
    "C";

// Class names longer than 63 characters are cut short.
std::string ClassOf(HWND window) {
  char name[64] = {};
  ::GetClassNameA(window, name, sizeof name);
  return name;
}

// Builds the window exactly as pyrola::BuildWindow does; it stays hidden until Show() is called.
class Win32ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pyrola::BuildWindow(toolkit_);
    window_ = toolkit_.WindowHandle(pyrola::kWindow);
    ASSERT_NE(window_, nullptr);
  }

  HWND Gadget(int number) const { return toolkit_.GadgetHandle(number); }
  void Show() { toolkit_.HideWindow(pyrola::kWindow, false); }

  Win32Toolkit toolkit_;
  HWND window_ = nullptr;
};

TEST_F(Win32ToolkitTest, GadgetsAreTheControlsOfTheirKind) {
  struct Case {
    int gadget;
    const char* control_class;
    LONG style;           // all of these bits
    LONG type_mask;       // and, under this mask,
    LONG type;            // exactly this
    LONG extended_style;  // and, of the extended styles, the client edge or not
    const char* text;
  };
  // Every gadget is a visible child that starts its own group.
  constexpr LONG kAlways = WS_CHILD | WS_VISIBLE | WS_GROUP;
  // Static controls are checked by their alignment bits under SS_TYPEMASK.
  constexpr LONG kStaticAlign = SS_TYPEMASK;
  // The field's type_mask is 0, so only its style bits and its client edge are checked.
  const Case cases[] = {
      {0, "Static", kAlways, kStaticAlign, SS_CENTER, 0, "No HID device"},
      {1, "Edit", kAlways | WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY | ES_CENTER, 0, 0,
       WS_EX_CLIENTEDGE, "OFF"},
      {2, "Button", kAlways, BS_TYPEMASK, BS_GROUPBOX, 0, "Leds PORTB"},
      {3, "Button", kAlways | WS_TABSTOP, BS_TYPEMASK, BS_AUTOCHECKBOX, 0, "Led 1"},
      {8, "Button", kAlways | WS_TABSTOP, BS_TYPEMASK, BS_AUTOCHECKBOX, 0, "Led 6"},
      {9, "Button", kAlways, BS_TYPEMASK, BS_GROUPBOX, 0, "Buttons PORTC"},
      {10, "Static", kAlways, kStaticAlign, SS_RIGHT, 0, "Button 1:"},
      {11, "Static", kAlways, kStaticAlign, SS_LEFT, 0, "Up"},
      {20, "Static", kAlways, kStaticAlign, SS_RIGHT, 0, "Button 6:"},
      {21, "Static", kAlways, kStaticAlign, SS_LEFT, 0, "Up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("gadget " + std::to_string(c.gadget));
    HWND control = Gadget(c.gadget);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(::GetParent(control), window_);
    EXPECT_STRCASEEQ(ClassOf(control).c_str(), c.control_class);
    const LONG style = ::GetWindowLongA(control, GWL_STYLE);
    EXPECT_EQ(style & c.style, c.style);
    EXPECT_EQ(style & c.type_mask, c.type);
    EXPECT_EQ(::GetWindowLongA(control, GWL_EXSTYLE) & WS_EX_CLIENTEDGE, c.extended_style);
    EXPECT_EQ(::GetDlgCtrlID(control), c.gadget);
    EXPECT_EQ(toolkit_.GetGadgetText(c.gadget), c.text);
    // Labels and frames never take the focus.
    if (std::string(c.control_class) != "Edit" && c.type != BS_AUTOCHECKBOX) {
      EXPECT_EQ(style & WS_TABSTOP, 0);
    }
    const auto font = reinterpret_cast<HGDIOBJ>(::SendMessageA(control, WM_GETFONT, 0, 0));
    // Only the temperature field has its own font; every other control uses the stock GUI font.
    EXPECT_EQ(font, c.gadget == pyrola::kTemperatureField
                        ? reinterpret_cast<HGDIOBJ>(toolkit_.FontID(pyrola::kTemperatureFont))
                        : ::GetStockObject(DEFAULT_GUI_FONT));
  }
  // 22 is past the last gadget that BuildWindow makes.
  EXPECT_EQ(toolkit_.GadgetHandle(22), nullptr);
  EXPECT_EQ(toolkit_.GetGadgetState(3), 0);
  // A label reads as unchecked.
  EXPECT_EQ(toolkit_.GetGadgetState(0), 0);  // not a check box
}

TEST_F(Win32ToolkitTest, WindowIsAFixedHiddenTopmostCaptionCentredOnTheScreen) {
  char title[32] = {};
  ::GetWindowTextA(window_, title, sizeof title);
  EXPECT_STREQ(title, "Quelvo");
  EXPECT_FALSE(::IsWindowVisible(window_));

  const LONG style = ::GetWindowLongA(window_, GWL_STYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
            WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  EXPECT_EQ(style & (WS_MAXIMIZEBOX | WS_THICKFRAME | WS_POPUP | WS_VISIBLE | 0x1), 0);
  const LONG extended = ::GetWindowLongA(window_, GWL_EXSTYLE);
  EXPECT_NE(extended & WS_EX_TOPMOST, 0);
  EXPECT_EQ(extended & (WS_EX_CLIENTEDGE | WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME), 0);
  EXPECT_EQ(::GetMenu(window_), nullptr);

  RECT client{};
  ::GetClientRect(window_, &client);
  EXPECT_EQ(client.right, 230);
  EXPECT_EQ(client.bottom, 220);

  RECT outer{};
  ::GetWindowRect(window_, &outer);
  // AdjustWindowRectEx turns the 230 x 220 client area into the outer size for these styles, which
  // is then centred on the primary screen.
  RECT expected_size{0, 0, 230, 220};
  ::AdjustWindowRectEx(&expected_size, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, FALSE, 0);
  const Rect expected = CentreOnScreen(
      Rect{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)},
      expected_size.right - expected_size.left, expected_size.bottom - expected_size.top);
  EXPECT_EQ((Rect{outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top}),
            expected);

  // A class background of COLOR_BTNFACE + 1 tells the system to use that system colour's brush.
  EXPECT_EQ(::GetClassLongPtrA(window_, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
  EXPECT_EQ(reinterpret_cast<HCURSOR>(::GetClassLongPtrA(window_, GCLP_HCURSOR)),
            ::LoadCursorA(nullptr, IDC_ARROW));
}

TEST_F(Win32ToolkitTest, KeepOnTopAndShowAndHide) {
  toolkit_.StickyWindow(pyrola::kWindow, false);
  EXPECT_EQ(::GetWindowLongA(window_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  toolkit_.StickyWindow(pyrola::kWindow, true);
  EXPECT_NE(::GetWindowLongA(window_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

  Show();
  EXPECT_TRUE(::IsWindowVisible(window_));
  toolkit_.HideWindow(pyrola::kWindow, true);
  EXPECT_FALSE(::IsWindowVisible(window_));
  // Shown again, a minimised window stays minimised.
  ::ShowWindow(window_, SW_SHOWMINNOACTIVE);
  toolkit_.HideWindow(pyrola::kWindow, true);
  Show();
  EXPECT_TRUE(::IsWindowVisible(window_));
  EXPECT_TRUE(::IsIconic(window_));
}

TEST_F(Win32ToolkitTest, WithoutAnIconResourceTheWindowCarriesTheGivenIcon) {
  // This test program has no icon resource 1, so the class carries no icon and the window must
  // hold the given icon as its big icon.
  ASSERT_EQ(::FindResourceA(nullptr, MAKEINTRESOURCEA(1), RT_GROUP_ICON), nullptr);
  EXPECT_EQ(::GetClassLongPtrA(window_, GCLP_HICON), 0);
  auto icon = reinterpret_cast<HICON>(::SendMessageA(window_, WM_GETICON, ICON_BIG, 0));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(testing::IconPixelsOver(icon, testing::kBackdrop),
            testing::ExpectedPixels(pyrola::kIcon));
}

TEST_F(Win32ToolkitTest, TemperatureFontIsBoldArialOfTheDisplaysHeight) {
  const auto font = reinterpret_cast<HFONT>(toolkit_.FontID(pyrola::kTemperatureFont));
  ASSERT_NE(font, nullptr);
  LOGFONTA log{};
  ASSERT_EQ(::GetObjectA(font, sizeof log, &log), static_cast<int>(sizeof log));
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  // A negative lfHeight asks for that character height, not that cell height.
  EXPECT_EQ(log.lfHeight, -CharacterHeight(22, dpi));
  if (dpi == 96) {
    EXPECT_EQ(log.lfHeight, -29);
  }
  EXPECT_EQ(log.lfWeight, FW_BOLD);
  EXPECT_EQ(log.lfCharSet, DEFAULT_CHARSET);
  EXPECT_EQ(log.lfQuality, DEFAULT_QUALITY);
  EXPECT_STREQ(log.lfFaceName, "Arial");

  const auto plain = reinterpret_cast<HFONT>(toolkit_.LoadFont(3, "Arial", 10, 0));
  ASSERT_EQ(::GetObjectA(plain, sizeof log, &log), static_cast<int>(sizeof log));
  EXPECT_EQ(log.lfWeight, FW_NORMAL);
  // An empty face name is refused, and nothing is stored under number 4.
  EXPECT_EQ(toolkit_.LoadFont(4, "", 10, 0), 0);
  EXPECT_EQ(toolkit_.FontID(4), 0);
}

// The system's own rounding of points to pixels agrees with the one every backend uses.
TEST(Win32Metrics, CharacterHeightIsTheSystemsMulDiv) {
  for (int dpi : {72, 96, 120, 144, 192}) {
    // The comparison runs 1 to 96 points at five resolutions, which covers the half-way cases
    // where rounding matters.
    for (int points = 1; points <= 96; ++points) {
      EXPECT_EQ(CharacterHeight(points, dpi), ::MulDiv(points, dpi, 72)) << points << " at " << dpi;
    }
  }
}

// The brush is the message's result, kept as the raw LRESULT.
struct Colours {
  COLORREF text;
  COLORREF background;
  LRESULT brush;
  bool operator==(const Colours&) const = default;
};

// What the window answers a control's colour request, read back from a memory DC.
Colours Ask(HWND window, UINT message, HWND control, bool system = false) {
  // The unusual starting colours show whether the handler set its own colours or left them alone.
  HDC dc = ::CreateCompatibleDC(nullptr);
  ::SetTextColor(dc, RGB(1, 2, 3));
  ::SetBkColor(dc, RGB(4, 5, 6));
  const WPARAM wparam = reinterpret_cast<WPARAM>(dc);
  const LPARAM lparam = reinterpret_cast<LPARAM>(control);
  // With system set, DefWindowProcA answers directly, giving what the system would do with no
  // toolkit involved.
  const LRESULT brush = system ? ::DefWindowProcA(window, message, wparam, lparam)
                               : ::SendMessageA(window, message, wparam, lparam);
  Colours answer{::GetTextColor(dc), ::GetBkColor(dc), brush};
  ::DeleteDC(dc);
  return answer;
}

TEST_F(Win32ToolkitTest, ColouredGadgetsAnswerTheirColoursThroughEveryTextChange) {
  // The field draws its colour on the highlight background; the button 1 state label draws its
  // colour on the face colour.
  const Colours field{kFieldColour, ::GetSysColor(COLOR_BTNHIGHLIGHT),
                      reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNHIGHLIGHT))};
  const Colours button1{kButton1Colour, ::GetSysColor(COLOR_BTNFACE),
                        reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE))};
  auto check = [&] {
    EXPECT_EQ(Ask(window_, WM_CTLCOLOREDIT, Gadget(1)), field);
    EXPECT_EQ(Ask(window_, WM_CTLCOLORSTATIC, Gadget(1)), field);  // as a read-only field asks
    EXPECT_EQ(Ask(window_, WM_CTLCOLORSTATIC, Gadget(11)), button1);
    // Uncoloured gadgets get the system's answer.
    for (int gadget : {0, 10, 13, 21}) {
      SCOPED_TRACE("gadget " + std::to_string(gadget));
      EXPECT_EQ(Ask(window_, WM_CTLCOLORSTATIC, Gadget(gadget)),
                Ask(window_, WM_CTLCOLORSTATIC, Gadget(gadget), true));
    }
  };
  // The check runs before and after the text changes, so the colours must survive the changes.
  check();
  toolkit_.SetGadgetText(1, kShownTemperature);
  toolkit_.SetGadgetText(11, "Down");
  toolkit_.SetGadgetText(13, "Down");
  check();
  EXPECT_EQ(toolkit_.GetGadgetText(1), kShownTemperature);
  // A null text leaves the label empty, but it keeps its colour.
  toolkit_.SetGadgetText(11, nullptr);
  EXPECT_EQ(toolkit_.GetGadgetText(11), "");
  EXPECT_EQ(Ask(window_, WM_CTLCOLORSTATIC, Gadget(11)), button1);

  // A disabled field draws as the system draws a disabled one.
  ::EnableWindow(Gadget(1), FALSE);
  // Disabled, the field asks with WM_CTLCOLORSTATIC and gets the system's answer, while
  // WM_CTLCOLOREDIT still answers the field's colours.
  EXPECT_EQ(Ask(window_, WM_CTLCOLORSTATIC, Gadget(1)),
            Ask(window_, WM_CTLCOLORSTATIC, Gadget(1), true));
  EXPECT_EQ(Ask(window_, WM_CTLCOLOREDIT, Gadget(1)), field);
}

TEST_F(Win32ToolkitTest, TabAndShiftTabGoRoundTheEnabledTabStopsInCreationOrder) {
  Show();
  ::EnableWindow(Gadget(6), FALSE);  // LED 4 is passed over while disabled
  BYTE keys[256] = {};
  auto press_tab = [&](bool shift) {
    // Bit 0x80 marks a key as down in the keyboard state, so the Tab is handled as Shift+Tab.
    keys[VK_SHIFT] = shift ? 0x80 : 0;
    ::SetKeyboardState(keys);
    ::PostMessageA(::GetFocus(), WM_KEYDOWN, VK_TAB, 1);
    // Closing behind the Tab makes sure the Tab has been handled before the focus is read.
    EventsUntilClose(toolkit_, window_);
    const int focus = ::GetDlgCtrlID(::GetFocus());
    keys[VK_SHIFT] = 0;
    ::SetKeyboardState(keys);
    return focus;
  };

  ::SetFocus(Gadget(1));
  std::vector<int> forwards;
  for (int i = 0; i < 7; ++i) forwards.push_back(press_tab(false));
  // Starting from the field (1), Tab skips the disabled 6 and wraps back round to 1 and then 3.
  EXPECT_EQ(forwards, (std::vector<int>{3, 4, 5, 7, 8, 1, 3}));

  ::SetFocus(Gadget(1));
  std::vector<int> backwards;
  for (int i = 0; i < 7; ++i) backwards.push_back(press_tab(true));
  EXPECT_EQ(backwards, (std::vector<int>{8, 7, 5, 4, 3, 1, 8}));
}

TEST_F(Win32ToolkitTest, CheckBoxesFlipAndRaiseTheirEventAfterwards) {
  Show();
  ::SendMessageA(Gadget(5), BM_CLICK, 0, 0);
  EXPECT_EQ(toolkit_.GetGadgetState(5), 1);
  const Event click = toolkit_.WaitWindowEvent();
  EXPECT_EQ(click.type, EventType::kGadget);
  EXPECT_EQ(click.window, pyrola::kWindow);
  EXPECT_EQ(click.number, 5);

  // The space bar toggles the box that has the focus.
  ::SetFocus(Gadget(5));
  ::PostMessageA(Gadget(5), WM_KEYDOWN, VK_SPACE, 1);
  ::PostMessageA(Gadget(5), WM_CHAR, ' ', 1);
  ::PostMessageA(Gadget(5), WM_KEYUP, VK_SPACE, 0xC0000001);
  // Focus changes may raise events as well, so only the last event is checked, and it is the
  // box's.
  const std::vector<Event> events = EventsUntilClose(toolkit_, window_);
  EXPECT_EQ(toolkit_.GetGadgetState(5), 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, EventType::kGadget);
  EXPECT_EQ(events.back().number, 5);
}

TEST_F(Win32ToolkitTest, OnlyCheckBoxesAndTheFieldRaiseGadgetEvents) {
  Show();
  ::SetFocus(Gadget(3));
  // Notifications of labels and frames, as the system would send them.
  ::SendMessageA(window_, WM_COMMAND, MAKEWPARAM(0, STN_CLICKED),
                 reinterpret_cast<LPARAM>(Gadget(0)));
  ::SendMessageA(window_, WM_COMMAND, MAKEWPARAM(2, BN_CLICKED),
                 reinterpret_cast<LPARAM>(Gadget(2)));
  ::SetFocus(Gadget(1));  // the field gains the focus
  ::SetFocus(Gadget(4));  // and loses it
  std::vector<int> numbers;
  for (const Event& event : EventsUntilClose(toolkit_, window_)) {
    EXPECT_EQ(event.type, EventType::kGadget);
    numbers.push_back(event.number);
  }
  // Only the field raises events, one for gaining the focus and one for losing it; the label's and
  // the frame's notifications raise none.
  EXPECT_EQ(numbers, (std::vector<int>{1, 1}));
}

TEST_F(Win32ToolkitTest, CloseRequestIsAnEventAndLeavesTheWindow) {
  Show();
  ::PostMessageA(window_, WM_CLOSE, 0, 0);
  const Event event = toolkit_.WaitWindowEvent();
  EXPECT_EQ(event.type, EventType::kCloseWindow);
  EXPECT_EQ(event.window, pyrola::kWindow);
  // The close is only reported; the window is neither destroyed nor hidden.
  EXPECT_TRUE(::IsWindow(window_));
  EXPECT_TRUE(::IsWindowVisible(window_));
}

TEST_F(Win32ToolkitTest, TimerTicksAreTimerEvents) {
  // The timer's period is 20 ms.
  toolkit_.AddWindowTimer(pyrola::kWindow, pyrola::kPresenceTimer, 20);
  for (int tick = 0; tick < 3; ++tick) {
    const Event event = toolkit_.WaitWindowEvent();
    EXPECT_EQ(event.type, EventType::kTimer);
    EXPECT_EQ(event.window, pyrola::kWindow);
    EXPECT_EQ(event.number, pyrola::kPresenceTimer);
  }
}

TEST_F(Win32ToolkitTest, TextFromAnotherThreadIsSetWhileTheUiThreadWaitsForEvents) {
  Show();
  std::thread reader([&] {
    // The reader posts its close only after both calls have returned, so the close event comes
    // after both texts have been set.
    toolkit_.SetGadgetText(1, kShownTemperature);
    toolkit_.SetGadgetText(13, "Down");
    ::PostMessageA(window_, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(toolkit_.WaitWindowEvent().type, EventType::kCloseWindow);
  reader.join();
  EXPECT_EQ(toolkit_.GetGadgetText(1), kShownTemperature);
  EXPECT_EQ(toolkit_.GetGadgetText(13), "Down");
}

TEST_F(Win32ToolkitTest, TextFromAnotherThreadIsSetWhileAMessageBoxIsOpen) {
  Show();
  HWND box = nullptr;
  HWND owner = nullptr;
  bool set_while_open = false;
  std::thread reader([&] {
    // "#32770" is the class of message boxes and dialogs; the box is found by its title.
    if (!WaitUntil([&] { return (box = ::FindWindowA("#32770", "Quelvo")) != nullptr; })) {
      return;
    }
    owner = ::GetWindow(box, GW_OWNER);
    toolkit_.SetGadgetText(0, "Discovered device");
    // The box is still up when the call returns, so the box itself served the call.
    set_while_open = ::IsWindow(box) && ::IsWindowVisible(box);
    ::PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  // The box closes with IDOK when the reader posts it, and MessageRequester returns that value.
  EXPECT_EQ(toolkit_.MessageRequester("Quelvo", "No HID device", kMessageError), IDOK);
  reader.join();
  ASSERT_NE(box, nullptr) << "no message box appeared";
  EXPECT_EQ(owner, window_);
  EXPECT_TRUE(set_while_open);
  EXPECT_EQ(toolkit_.GetGadgetText(0), "Discovered device");
}

TEST_F(Win32ToolkitTest, ShutdownReleasesACallerBlockedInSetGadgetTextAndReleasesEverything) {
  // The font is taken before shutdown so its deletion can be checked; GetObjectType returns 0 for
  // a handle that no longer exists.
  const auto font = reinterpret_cast<HGDIOBJ>(toolkit_.FontID(pyrola::kTemperatureFont));
  char class_name[64] = {};
  ::GetClassNameA(window_, class_name, sizeof class_name);
  std::atomic<bool> calling{false};
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    calling = true;
    toolkit_.SetGadgetText(1, kShownTemperature);  // the UI thread does not serve it
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return calling.load(); }));
  // The pause gives the reader time to be inside its wait when Shutdown comes.
  std::this_thread::sleep_for(100ms);  // into the wait, most likely
  toolkit_.Shutdown();
  reader.join();
  EXPECT_TRUE(returned);

  EXPECT_FALSE(::IsWindow(window_));
  EXPECT_EQ(toolkit_.WindowHandle(pyrola::kWindow), nullptr);
  WNDCLASSEXA info{};
  info.cbSize = sizeof info;
  // Shutdown must also unregister the window class.
  EXPECT_FALSE(::GetClassInfoExA(::GetModuleHandleA(nullptr), class_name, &info));
  EXPECT_EQ(::GetObjectType(font), 0u);
  EXPECT_FALSE(toolkit_.CallOnUiThread([] {}));
  EXPECT_EQ(toolkit_.WaitWindowEvent().type, EventType::kCloseWindow);
  // After shutdown no box is shown, and the call returns 0.
  EXPECT_EQ(toolkit_.MessageRequester("Quelvo", "No HID device", kMessageError), 0);
}

TEST(Win32ToolkitLifetime, AWakeArrivingAfterTheToolkitIsGoneDoesNothing) {
  auto toolkit = std::make_unique<Win32Toolkit>();
  pyrola::BuildWindow(*toolkit);
  HWND wake = toolkit->WakeHandle();
  ASSERT_NE(wake, nullptr);
  // A wake still queued when the toolkit goes, and one posted afterwards.
  ASSERT_TRUE(::PostMessageA(wake, ui::win32::WakeWindow::kMessage, 0, 0));
  toolkit.reset();
  // The wake window has been destroyed with the toolkit, so posting to it fails.
  EXPECT_FALSE(::PostMessageA(wake, ui::win32::WakeWindow::kMessage, 0, 0));
  MSG message;
  while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&message);

  // A new toolkit on the same thread is not disturbed by what the old one left.
  Win32Toolkit next;
  pyrola::BuildWindow(next);
  std::thread reader([&] {
    next.SetGadgetText(1, "OFF again");
    ::PostMessageA(next.WindowHandle(pyrola::kWindow), WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(next.WaitWindowEvent().type, EventType::kCloseWindow);
  reader.join();
  EXPECT_EQ(next.GetGadgetText(1), "OFF again");
}

TEST(Win32ToolkitLifetime, NumbersWithoutObjectsDoNothing) {
  Win32Toolkit toolkit;
  EXPECT_EQ(toolkit.TextGadget(0, 0, 0, 10, 10, "no window", 0), 0);
  // A window with zero width is refused.
  EXPECT_EQ(toolkit.OpenWindow(0, 0, 0, 0, 10, "empty", 0), 0);
  toolkit.SetGadgetText(5, "nowhere");
  toolkit.SetGadgetColor(5, kFrontColor, 0);
  toolkit.SetGadgetFont(5, 0);
  toolkit.AddWindowTimer(3, 1, 10);
  EXPECT_EQ(toolkit.GetGadgetText(5), "");
  EXPECT_EQ(toolkit.GetGadgetState(5), 0);
  EXPECT_EQ(toolkit.FontID(2), 0);
  // No window: no event can come.
  EXPECT_EQ(toolkit.WaitWindowEvent().type, EventType::kCloseWindow);
}

}  // namespace
}  // namespace gadgets::win32
