/*
 * Implements the toolkit on Win32: each window is a top-level window of a class registered per
 * toolkit, and each gadget is a child control whose control ID is its gadget number.
 * Procedures::Window routes the system's messages to Handle(), which turns control notifications,
 * timers and close requests into Events queued by Raise(). WaitWindowEvent() runs handed-over
 * calls, hands out queued events, and otherwise pumps the message queue, doing Tab navigation
 * itself. OpenWindow() sets current_window_, which the gadget constructors attach to, while
 * CloseWindow() and RemoveGadget() update windows_, gadgets_ and creation_order_ before destroying
 * handles. Fonts and made icons live until Shutdown(), which frees them after every window is
 * gone.
 */
#include "platform/gadgets/win32/win32_toolkit.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/gadgets/metrics.hpp"

namespace gadgets::win32 {

// The opening flags are the system's window styles, but for two that are the toolkit's own.
static_assert(kWindowTitleBar == WS_CAPTION && kWindowSystemMenu == WS_SYSMENU &&
              kWindowMinimizeGadget == WS_MINIMIZEBOX && kWindowInvisible == WS_VISIBLE);
// Text alignment flags reach the STATIC control unchanged through the low word that TextGadget()
// passes on.
static_assert(kTextCenter == SS_CENTER && kTextRight == SS_RIGHT);
// String gadget flags reach the EDIT control the same way.
static_assert(kStringCenter == ES_CENTER && kStringReadOnly == ES_READONLY);
// MessageRequester() hands its flags to MessageBoxA() as they are.
static_assert(kMessageError == MB_ICONERROR);

namespace {

// These two are stripped before the flags become a window style. Because kWindowInvisible shares
// WS_VISIBLE's bit, leaving it in would make an invisible window visible.
constexpr unsigned kToolkitWindowFlags = kWindowScreenCentered | kWindowInvisible;
// A control's own styles are the low word of its style; the high word is the toolkit's to set.
constexpr unsigned kControlStyles = 0xFFFF;
// Resource ID of the program's own icon; LoadIconA() gives null when the executable has none.
constexpr int kIconResource = 1;

// With nullptr, GetModuleHandleA() returns the executable's own module.
HINSTANCE Instance() { return ::GetModuleHandleA(nullptr); }

// Each toolkit registers classes of its own, which it unregisters when it shuts down.
std::string ClassName(const char* kind) {
  // A process-wide counter makes each toolkit's class name distinct, for example
  // "Gadgets.Window.0" for the first and "Gadgets.Window.1" for the next, so a second toolkit
  // never collides with a class still registered.
  static std::atomic<unsigned> next{0};
  return std::string("Gadgets.") + kind + "." + std::to_string(next++);
}

// The system's colour of the palette's 0x00BBGGRR, as a 32-bit DIB pixel (0x00RRGGBB).
std::uint32_t DibPixel(std::uint32_t colour) {
  // Swaps the red and blue bytes. For example, 0x000080FF (red FF, green 80, blue 00) becomes
  // 0x00FF8000.
  return ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
}

// An icon of a valid Icon: colour pixels and a mask in which a set bit is transparent.
HICON MakeIcon(const Icon& icon) {
  constexpr int kSize = Icon::kSize;
  // Each mask row holds one bit per pixel, so a row of 32 pixels takes 4 bytes.
  constexpr int kMaskStride = kSize / 8;  // 32 pixels a row is already WORD-aligned
  std::array<std::uint32_t, kSize * kSize> colours{};
  std::array<std::uint8_t, kMaskStride * kSize> mask{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const char pixel = icon.rows[y][x];
      if (pixel == ' ') {
        // Bits run from the high bit down. For example, x = 10 sets bit 0x20 of the row's byte 1.
        // A transparent pixel keeps colour 0, which together with the set mask bit leaves the
        // screen unchanged.
        mask[y * kMaskStride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      } else {
        // Digits '0' to '9' select palette entries 0 to 9, and letters from 'a' select 10 onwards,
        // up to 'f' for entry 15.
        const int index = pixel <= '9' ? pixel - '0' : pixel - 'a' + 10;
        colours[y * kSize + x] = DibPixel(icon.palette[index]);
      }
    }
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kSize;
  // A negative height makes the bitmap top-down, so rows[0] is the top row.
  info.bmiHeader.biHeight = -kSize;  // top-down, like the rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP colour_bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HBITMAP mask_bitmap = ::CreateBitmap(kSize, kSize, 1, 1, mask.data());
  HICON made = nullptr;
  if (colour_bitmap && mask_bitmap) {
    // Writes into the DIB section's own pixel memory, which CreateDIBSection() returned through
    // bits.
    std::copy(colours.begin(), colours.end(), static_cast<std::uint32_t*>(bits));
    ICONINFO parts{TRUE, 0, 0, mask_bitmap, colour_bitmap};
    made = ::CreateIconIndirect(&parts);  // copies both bitmaps
  }
  // Both bitmaps are deleted whether or not the icon was made, because the icon holds its own
  // copies.
  if (colour_bitmap) ::DeleteObject(colour_bitmap);
  if (mask_bitmap) ::DeleteObject(mask_bitmap);
  return made;
}

}  // namespace

// Gives the window procedure access to the toolkit's private Handle().
struct Win32Toolkit::Procedures {
  // The toolkit a window was created for: passed at creation, kept in the window's user data
  // until the window is gone.
  static Win32Toolkit* ToolkitOf(HWND window, UINT message, LPARAM lparam) {
    // WM_NCCREATE brings the this pointer that OpenWindow() passed to CreateWindowExA(). Messages
    // that come before it find user data 0, so they go to DefWindowProcA().
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lparam);
      ::SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* toolkit = reinterpret_cast<Win32Toolkit*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    // Cleared on the last message a window gets, so nothing after destruction reaches the toolkit.
    if (message == WM_NCDESTROY) ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    return toolkit;
  }

  static LRESULT CALLBACK Window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    std::intptr_t result = 0;
    Win32Toolkit* toolkit = ToolkitOf(window, message, lparam);
    // Messages that Handle() does not take, or that come with no toolkit, get the system's default
    // handling.
    if (toolkit && toolkit->Handle(window, message, wparam, lparam, result)) return result;
    return ::DefWindowProcA(window, message, wparam, lparam);
  }
};

// The invoker's wake callback calls wake_.Wake(), and wake_ runs the pending calls. Handed-over
// calls thus run on the UI thread whenever its message loop, or a message box's, dispatches the
// wake.
Win32Toolkit::Win32Toolkit()
    : window_class_(ClassName("Window")),
      wake_([this] { invoker_.RunPending(); }),
      invoker_([this] { wake_.Wake(); }) {
  resource_icon_ = ::LoadIconA(Instance(), MAKEINTRESOURCEA(kIconResource));

  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = Procedures::Window;
  window_class.hInstance = Instance();
  window_class.hIcon = resource_icon_;
  window_class.hCursor = ::LoadCursorA(nullptr, IDC_ARROW);
  // System colour index plus one is the Win32 convention for a class background given as a colour.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = window_class_.c_str();
  window_class_registered_ = ::RegisterClassExA(&window_class) != 0;

  // If the screen DC cannot be had, dpi_ keeps the value it was initialised with.
  if (HDC screen = ::GetDC(nullptr)) {
    dpi_ = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
  }
}

Win32Toolkit::~Win32Toolkit() {
  // Same order as the headless backend: stop and free everything, then wait for callers still
  // inside a hand-over.
  Shutdown();
  callers_.WaitUntilIdle();
}

std::intptr_t Win32Toolkit::LoadFont(int font, const std::string& face, int points,
                                     unsigned flags) {
  if (auto it = fonts_.find(font); it != fonts_.end()) {
    // The replaced font is not deleted yet, because a control may still draw with it; Shutdown()
    // deletes it with the rest. The entry goes even if the new load fails, so FontID() then gives
    // 0.
    replaced_fonts_.push_back(it->second);
    fonts_.erase(it);
  }
  if (invoker_.IsShutDown() || face.empty() || points <= 0) return 0;
  // A negative height asks GDI for a character height rather than a cell height, for example −13
  // for 10 points at 96 dpi (13.33 rounded).
  HFONT made = ::CreateFontA(-CharacterHeight(points, dpi_), 0, 0, 0,
                             (flags & kFontBold) ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                             DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
  if (!made) return 0;
  // The assignment's value is the new handle, which is both stored and returned.
  return fonts_[font] = reinterpret_cast<std::intptr_t>(made);
}

std::intptr_t Win32Toolkit::FontID(int font) {
  auto it = fonts_.find(font);
  return it == fonts_.end() ? 0 : it->second;
}

void Win32Toolkit::SetWindowIcon(const Icon& icon) {
  // The program's own icon resource, which the window class carries, takes precedence.
  if (resource_icon_ || invoker_.IsShutDown()) return;
  // An invalid icon clears icon_, so windows opened later get none. Earlier icons stay in
  // made_icons_ because open windows may still show them.
  icon_ = IsValidIcon(icon) ? MakeIcon(icon) : nullptr;
  if (icon_) made_icons_.push_back(icon_);
}

std::intptr_t Win32Toolkit::OpenWindow(int window, int x, int y, int inner_width, int inner_height,
                                       const std::string& title, unsigned flags) {
  if (!window_class_registered_ || invoker_.IsShutDown() || inner_width <= 0 || inner_height <= 0) {
    return 0;
  }
  // Reopening a number first destroys the old window together with its gadgets and timers.
  CloseWindow(window);

  DWORD style = flags & ~kToolkitWindowFlags;
  // The system gives every overlapped window a caption; one without asks to be a pop-up.
  if (!(style & WS_CAPTION)) style |= WS_POPUP;
  RECT frame{0, 0, inner_width, inner_height};
  ::AdjustWindowRectEx(&frame, style, FALSE, 0);
  // AdjustWindowRectEx() grows the inner rectangle by the frame and caption of this style, which
  // gives the outer size CreateWindowExA() needs.
  Rect outer{x, y, frame.right - frame.left, frame.bottom - frame.top};
  if (flags & kWindowScreenCentered) {
    const Rect screen{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    // For example, an outer 316×239 on a 1920×1080 screen is placed at x = (1920 − 316) / 2 = 802
    // and y = (1080 − 239) / 2 = 420, truncated from 420.5.
    outer = CentreOnScreen(screen, outer.width, outer.height);
  }
  HWND handle = ::CreateWindowExA(0, window_class_.c_str(), title.c_str(), style, outer.x, outer.y,
                                  outer.width, outer.height, nullptr, nullptr, Instance(), this);
  if (!handle) return 0;
  if (!resource_icon_ && icon_) {
    ::SendMessageA(handle, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    ::SendMessageA(handle, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  }
  // Recorded only after creation. Messages sent during CreateWindowExA() find no window number,
  // and Raise() drops their events.
  windows_[window] = handle;
  current_window_ = window;
  // The window was created without WS_VISIBLE; it is shown here unless the program asked for it to
  // stay invisible.
  if (!(flags & kWindowInvisible)) ::ShowWindow(handle, SW_SHOW);
  return reinterpret_cast<std::intptr_t>(handle);
}

void Win32Toolkit::CloseWindow(int window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  HWND handle = it->second;
  // Forgotten first, so that what the system sends while it destroys them raises nothing.
  windows_.erase(it);
  std::erase_if(gadgets_, [&](const auto& entry) { return entry.second.window == window; });
  std::erase_if(creation_order_, [&](int gadget) { return !gadgets_.contains(gadget); });
  last_focus_.erase(handle);
  ::DestroyWindow(handle);  // with its controls and timers
  // With no current window, gadget constructors return 0 until another window opens.
  if (current_window_ == window) current_window_ = -1;
}

void Win32Toolkit::StickyWindow(int window, bool on) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  ::SetWindowPos(it->second, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void Win32Toolkit::HideWindow(int window, bool hide) {
  auto it = windows_.find(window);
  // SW_SHOW keeps a minimised or maximised window so.
  if (it != windows_.end()) ::ShowWindow(it->second, hide ? SW_HIDE : SW_SHOW);
}

std::intptr_t Win32Toolkit::AddGadget(int gadget, Kind kind, const char* control_class,
                                      unsigned style, unsigned extended_style, int x, int y,
                                      int width, int height, const std::string& text) {
  auto window = windows_.find(current_window_);
  if (window == windows_.end()) return 0;
  // A reused gadget number destroys the old control first, so the number always names one control.
  RemoveGadget(gadget);
  HWND handle = ::CreateWindowExA(
      extended_style, control_class, text.c_str(), WS_CHILD | WS_VISIBLE | WS_GROUP | style, x, y,
      width, height, window->second, reinterpret_cast<HMENU>(static_cast<std::intptr_t>(gadget)),
      Instance(), nullptr);
  if (!handle) return 0;
  ::SendMessageA(handle, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)),
                 FALSE);
  // No front colour until SetGadgetColor(), so AnswerColours() leaves the control to the system.
  gadgets_[gadget] = Gadget{kind, handle, current_window_, std::nullopt};
  // Appended last, so a replaced gadget moves to the end of the Tab order.
  creation_order_.push_back(gadget);
  return reinterpret_cast<std::intptr_t>(handle);
}

void Win32Toolkit::RemoveGadget(int gadget) {
  auto it = gadgets_.find(gadget);
  if (it == gadgets_.end()) return;
  HWND handle = it->second.handle;
  gadgets_.erase(it);
  std::erase(creation_order_, gadget);
  ::DestroyWindow(handle);
}

std::intptr_t Win32Toolkit::TextGadget(int gadget, int x, int y, int width, int height,
                                       const std::string& text, unsigned flags) {
  // Only the low word of the flags reaches the control, as the constant above describes.
  return AddGadget(gadget, Kind::kText, "STATIC", flags & kControlStyles, 0, x, y, width, height,
                   text);
}

std::intptr_t Win32Toolkit::StringGadget(int gadget, int x, int y, int width, int height,
                                         const std::string& text, unsigned flags) {
  return AddGadget(gadget, Kind::kString, "EDIT",
                   WS_TABSTOP | ES_AUTOHSCROLL | (flags & kControlStyles), WS_EX_CLIENTEDGE, x, y,
                   width, height, text);
}

std::intptr_t Win32Toolkit::FrameGadget(int gadget, int x, int y, int width, int height,
                                        const std::string& text) {
  return AddGadget(gadget, Kind::kFrame, "BUTTON", BS_GROUPBOX, 0, x, y, width, height, text);
}

std::intptr_t Win32Toolkit::CheckBoxGadget(int gadget, int x, int y, int width, int height,
                                           const std::string& text) {
  return AddGadget(gadget, Kind::kCheckBox, "BUTTON", WS_TABSTOP | BS_AUTOCHECKBOX, 0, x, y, width,
                   height, text);
}

void Win32Toolkit::SetGadgetFont(int gadget, std::intptr_t font) {
  auto it = gadgets_.find(gadget);
  if (it == gadgets_.end()) return;
  // 0 leaves the control to the system font; any other handle must be one of the toolkit's.
  const bool known = std::any_of(fonts_.begin(), fonts_.end(),
                                 [&](const auto& entry) { return entry.second == font; });
  // Unknown handles are ignored and the control keeps its font; TRUE makes it redraw with the new
  // one.
  if (font != 0 && !known) return;
  ::SendMessageA(it->second.handle, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
}

void Win32Toolkit::SetGadgetColor(int gadget, int attribute, std::uint32_t colour) {
  auto it = gadgets_.find(gadget);
  if (it == gadgets_.end() || attribute != kFrontColor) return;
  // Invalidating makes the control repaint, which sends the WM_CTLCOLOR message answered with this
  // colour.
  it->second.front_colour = colour;
  ::InvalidateRect(it->second.handle, nullptr, TRUE);
}

void Win32Toolkit::SetGadgetText(int gadget, const char* text) {
  // A null text counts as empty; the copy outlives the caller's pointer while the call is handed
  // over.
  const std::string latin1 = text ? text : "";
  // Counts this call among those the destructor waits out.
  CallTracker::Scope scope(callers_);
  invoker_.Invoke([&] {
    if (auto it = gadgets_.find(gadget); it != gadgets_.end()) {
      ::SetWindowTextA(it->second.handle, latin1.c_str());
    }
  });
}

std::string Win32Toolkit::GetGadgetText(int gadget) {
  auto it = gadgets_.find(gadget);
  if (it == gadgets_.end()) return {};
  const int length = ::GetWindowTextLengthA(it->second.handle);
  // One extra byte holds the terminator. For example, "Hello" has length 5, so the buffer holds 6,
  // the copy returns 5, and the string is resized to 5.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  text.resize(static_cast<std::size_t>(
      std::max(0, ::GetWindowTextA(it->second.handle, text.data(), length + 1))));
  return text;
}

int Win32Toolkit::GetGadgetState(int gadget) {
  auto it = gadgets_.find(gadget);
  // Only check boxes have a state. An indeterminate mark counts as 0, just as an unchecked one
  // does.
  if (it == gadgets_.end() || it->second.kind != Kind::kCheckBox) return 0;
  return ::SendMessageA(it->second.handle, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
}

void Win32Toolkit::AddWindowTimer(int window, int timer, int period_ms) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // The system raises periods shorter than its least to that least.
  ::SetTimer(it->second, static_cast<UINT_PTR>(timer), static_cast<UINT>(std::max(period_ms, 0)),
             nullptr);
}

int Win32Toolkit::WindowNumber(Hwnd window) const {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const auto& entry) { return entry.second == window; });
  // -1 when the handle is not one of the open windows, which Raise() drops.
  return it == windows_.end() ? -1 : it->first;
}

const Win32Toolkit::Gadget* Win32Toolkit::GadgetOf(Hwnd control) const {
  if (!control) return nullptr;
  auto it = gadgets_.find(::GetDlgCtrlID(control));
  // The handle must match too, so a control of another window that carries the same ID, or a
  // control that is not a gadget, is not taken for the gadget.
  return it != gadgets_.end() && it->second.handle == control ? &it->second : nullptr;
}

void Win32Toolkit::Raise(const Event& event) {
  // A window still being created also has no number yet.
  if (event.window < 0) return;  // a window that is being destroyed
  // Like the system's own timer messages, a tick still waiting to be taken absorbs the next, so
  // a loop held up (in a message box, say) finds one tick, not a backlog.
  const bool absorbed = event.type == EventType::kTimer &&
                        std::any_of(events_.begin(), events_.end(), [&](const Event& queued) {
                          return queued.type == event.type && queued.window == event.window &&
                                 queued.number == event.number;
                        });
  if (!absorbed) events_.push_back(event);
}

bool Win32Toolkit::Handle(Hwnd window, unsigned message, std::uintptr_t wparam,
                          std::intptr_t lparam, std::intptr_t& result) {
  switch (message) {
    case WM_COMMAND: {
      const Gadget* gadget = GadgetOf(reinterpret_cast<HWND>(lparam));
      // Menu and accelerator commands have no control handle and go to the default handling.
      if (!gadget) return false;
      const unsigned code = HIWORD(wparam);
      // Check boxes raise an event on a click; string gadgets raise one when they get or lose the
      // focus. Everything else is taken without an event.
      if ((gadget->kind == Kind::kCheckBox && code == BN_CLICKED) ||
          (gadget->kind == Kind::kString && (code == EN_SETFOCUS || code == EN_KILLFOCUS))) {
        Raise(Event{EventType::kGadget, gadget->window, ::GetDlgCtrlID(gadget->handle)});
      }
      return true;
    }
    case WM_TIMER:
      // The timer's ID is its number.
      Raise(Event{EventType::kTimer, WindowNumber(window), static_cast<int>(wparam)});
      return true;
    case WM_CLOSE:  // the program decides; the window stays until it is shut down
      Raise(Event{EventType::kCloseWindow, WindowNumber(window), 0});
      return true;
    case WM_ENDSESSION:
      // The session ends (the user logs off, the system shuts down): a close request as well.
      if (wparam) Raise(Event{EventType::kCloseWindow, WindowNumber(window), 0});
      result = 0;
      return true;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      return AnswerColours(message, wparam, reinterpret_cast<HWND>(lparam), result);
    case WM_ACTIVATE:
      // The focus comes back to the control that had it when the window was left.
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = ::GetFocus();
        if (focus && ::IsChild(window, focus)) last_focus_[window] = focus;
      }
      // Not taken, so the default handling still runs. That handling gives the window the focus,
      // which raises WM_SETFOCUS below.
      return false;
    case WM_SETFOCUS:
      // IsChild() makes sure a remembered control that has since been destroyed is not given the
      // focus.
      if (auto it = last_focus_.find(window);
          it != last_focus_.end() && ::IsChild(window, it->second)) {
        ::SetFocus(it->second);
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool Win32Toolkit::AnswerColours(unsigned message, std::uintptr_t dc, Hwnd control,
                                 std::intptr_t& brush) {
  const Gadget* gadget = GadgetOf(control);
  // Only gadgets given a front colour are painted here; all others keep the system's colours.
  if (!gadget || !gadget->front_colour) return false;
  int background = 0;
  if (gadget->kind == Kind::kText && message == WM_CTLCOLORSTATIC) {
    background = COLOR_BTNFACE;  // the window's own
  } else if (gadget->kind == Kind::kString &&
             (message == WM_CTLCOLOREDIT || ::IsWindowEnabled(control))) {
    // A read-only field asks as a static control does.
    background = COLOR_BTNHIGHLIGHT;
  } else {
    return false;
  }
  ::SetTextColor(reinterpret_cast<HDC>(dc), *gadget->front_colour);
  ::SetBkColor(reinterpret_cast<HDC>(dc), ::GetSysColor(background));
  // The brush becomes the message's result, which paints the control's background.
  brush = reinterpret_cast<std::intptr_t>(::GetSysColorBrush(background));
  return true;
}

bool Win32Toolkit::MoveFocusOnTab(const MSG& message) {
  if (message.message != WM_KEYDOWN || message.wParam != VK_TAB) return false;
  // Tab held together with Ctrl or Alt is left to the system.
  if (::GetKeyState(VK_CONTROL) < 0 || ::GetKeyState(VK_MENU) < 0) return false;
  const int window = WindowNumber(::GetAncestor(message.hwnd, GA_ROOT));
  if (window < 0) return false;

  std::vector<HWND> stops;  // enabled, visible tab stops, in creation order
  for (int number : creation_order_) {
    const Gadget& gadget = gadgets_.at(number);
    const LONG style = ::GetWindowLongA(gadget.handle, GWL_STYLE);
    if (gadget.window == window && (style & WS_TABSTOP) && (style & WS_VISIBLE) &&
        ::IsWindowEnabled(gadget.handle)) {
      stops.push_back(gadget.handle);
    }
  }
  // A window with no tab stop still swallows the Tab.
  if (stops.empty()) return true;
  const bool backwards = ::GetKeyState(VK_SHIFT) < 0;
  const std::size_t count = stops.size();
  const auto current = std::find(stops.begin(), stops.end(), ::GetFocus());
  // When the focus is on none of the stops, Tab goes to the first and Shift+Tab to the last.
  std::size_t next = backwards ? count - 1 : 0;
  if (current != stops.end()) {
    const auto index = static_cast<std::size_t>(current - stops.begin());
    // Wraps around. For example, with 3 stops, Shift+Tab from index 0 gives (0 + 3 − 1) % 3 = 2,
    // and Tab from index 2 gives 0.
    next = backwards ? (index + count - 1) % count : (index + 1) % count;
  }
  ::SetFocus(stops[next]);
  return true;
}

Event Win32Toolkit::WaitWindowEvent() {
  for (;;) {
    // Handed-over calls run before any event is handed out, so events they queue are seen in this
    // same pass.
    invoker_.RunPending();
    if (!events_.empty()) {
      const Event event = events_.front();
      events_.pop_front();
      return event;
    }
    // After Shutdown(), or with no window open, no event can come any more.
    if (invoker_.IsShutDown() || windows_.empty()) {
      return Event{EventType::kCloseWindow, current_window_};
    }
    MSG message;
    // GetMessageA() gives 0 for WM_QUIT and -1 on failure.
    const BOOL got = ::GetMessageA(&message, nullptr, 0, 0);
    if (got == 0) {
      // A quit request belongs to whatever loop runs outside this one: leave it for that.
      ::PostQuitMessage(static_cast<int>(message.wParam));
      return Event{EventType::kCloseWindow, current_window_};
    }
    if (got < 0) return Event{EventType::kCloseWindow, current_window_};
    // A Tab that was handled is not dispatched, so the control never sees it.
    if (MoveFocusOnTab(message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
  }
}

int Win32Toolkit::MessageRequester(const std::string& title, const std::string& text,
                                   unsigned flags) {
  // Returns 0 after Shutdown(), since no box can be shown then.
  if (invoker_.IsShutDown()) return 0;
  auto owner = windows_.find(current_window_);
  // The box's own loop dispatches the wake messages, so hand-overs are served while it is open.
  return ::MessageBoxA(owner == windows_.end() ? nullptr : owner->second, text.c_str(),
                       title.c_str(), flags);
}

bool Win32Toolkit::CallOnUiThread(const std::function<void()>& call) {
  CallTracker::Scope scope(callers_);
  return invoker_.Invoke(call);
}

void Win32Toolkit::Shutdown() {
  // Stopping the invoker first keeps handed-over calls from running while the records are torn
  // down.
  invoker_.Shutdown();
  while (!windows_.empty()) CloseWindow(windows_.begin()->first);
  events_.clear();
  // The class is unregistered only after its windows are destroyed, since the system refuses to
  // unregister a class that still has windows.
  if (window_class_registered_) {
    ::UnregisterClassA(window_class_.c_str(), Instance());
    window_class_registered_ = false;
  }
  // Fonts and icons are freed only after the controls and windows that used them are destroyed.
  for (const auto& [number, font] : fonts_) ::DeleteObject(reinterpret_cast<HFONT>(font));
  for (std::intptr_t font : replaced_fonts_) ::DeleteObject(reinterpret_cast<HFONT>(font));
  fonts_.clear();
  replaced_fonts_.clear();
  for (HICON icon : made_icons_) ::DestroyIcon(icon);
  made_icons_.clear();
  icon_ = nullptr;
}

Hwnd Win32Toolkit::WindowHandle(int window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : it->second;
}

Hwnd Win32Toolkit::GadgetHandle(int gadget) const {
  auto it = gadgets_.find(gadget);
  return it == gadgets_.end() ? nullptr : it->second.handle;
}

}  // namespace gadgets::win32

namespace gadgets {

// On this platform, the toolkit that programs get is the Win32 one.
std::unique_ptr<Toolkit> MakePlatformToolkit() { return std::make_unique<win32::Win32Toolkit>(); }

}  // namespace gadgets
