#include "platform/gadgets/fltk/x11.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace gadgets::fltk {
namespace {

Atom Intern(const char* name) { return XInternAtom(fl_display, name, False); }

Window Root() { return RootWindow(fl_display, fl_screen); }

bool WindowManagerSupports(Atom feature) {
  for (long supported : ReadLongProperty(Root(), "_NET_SUPPORTED")) {
    if (static_cast<Atom>(supported) == feature) return true;
  }
  return false;
}

void SendToWindowManager(Window window, Atom message, long a, long b, long c, long d) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = message;
  event.xclient.format = 32;
  event.xclient.data.l[0] = a;
  event.xclient.data.l[1] = b;
  event.xclient.data.l[2] = c;
  event.xclient.data.l[3] = d;
  XSendEvent(fl_display, Root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(fl_display);
}

}  // namespace

std::vector<long> ReadLongProperty(unsigned long window, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<long> items;
  if (XGetWindowProperty(fl_display, window, Intern(property), 0, 1 << 16, False, AnyPropertyType,
                         &type, &format, &count, &remaining, &data) == Success &&
      data) {
    if (format == 32) {  // Xlib hands 32-bit items over as longs
      const auto* values = reinterpret_cast<const long*>(data);
      items.assign(values, values + count);
    }
    XFree(data);
  }
  return items;
}

bool OpenDisplay() {
  static bool opened = false;
  static std::once_flag once;
  std::call_once(once, [] {
    // FLTK would end the process when there is no display; the toolkit reports it instead.
    if (Display* display = XOpenDisplay(nullptr)) {
      fl_open_display(display);
      opened = true;
    }
  });
  return opened;
}

Rect PrimaryScreen() {
  Rect screen;
  Fl::screen_xywh(screen.x, screen.y, screen.width, screen.height, 0);
  return screen;
}

int VerticalDpi() {
  if (const char* xft = XGetDefault(fl_display, "Xft", "dpi")) {
    const double dpi = std::strtod(xft, nullptr);
    if (dpi > 0) return static_cast<int>(std::lround(dpi));
  }
  const int millimetres = DisplayHeightMM(fl_display, fl_screen);
  if (millimetres <= 0) return 96;
  return static_cast<int>(std::lround(DisplayHeight(fl_display, fl_screen) * 25.4 / millimetres));
}

FrameExtents ProbeFrameExtents(int inner_width, int inner_height) {
  const Atom request = Intern("_NET_REQUEST_FRAME_EXTENTS");
  if (!WindowManagerSupports(request)) return {};
  const Window scratch =
      XCreateSimpleWindow(fl_display, Root(), 0, 0, inner_width, inner_height, 0, 0, 0);
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PMinSize | PMaxSize;
  hints->min_width = hints->max_width = inner_width;
  hints->min_height = hints->max_height = inner_height;
  XSetWMNormalHints(fl_display, scratch, hints);
  XFree(hints);
  SendToWindowManager(scratch, request, 0, 0, 0, 0);

  // The answer is a property on the scratch window; a window manager that never gives it costs
  // half a second once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  FrameExtents extents;
  for (;;) {
    const std::vector<long> values = ReadLongProperty(scratch, "_NET_FRAME_EXTENTS");
    if (values.size() == 4) {
      auto side = [](long value) { return static_cast<int>(std::clamp(value, 0L, 1000L)); };
      extents = FrameExtents{side(values[0]), side(values[1]), side(values[2]), side(values[3])};
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XDestroyWindow(fl_display, scratch);
  XFlush(fl_display);
  return extents;
}

void SetDecorations(const Fl_Window& window, bool title_bar, bool system_menu, bool minimise) {
  const Window xid = fl_xid(&window);
  if (!xid) return;
  constexpr long kFunctionsGiven = 1, kDecorationsGiven = 2;
  constexpr long kMove = 4, kMinimise = 8, kClose = 32;
  constexpr long kBorder = 2, kTitle = 8, kMenu = 16, kMinimiseButton = 32;
  const long hints[5] = {
      kFunctionsGiven | kDecorationsGiven,
      kMove | (minimise ? kMinimise : 0L) | (system_menu ? kClose : 0L),
      kBorder | (title_bar ? kTitle : 0L) | (system_menu ? kMenu : 0L) |
          (minimise ? kMinimiseButton : 0L),
      0,  // input mode
      0,  // status
  };
  const Atom motif_hints = Intern("_MOTIF_WM_HINTS");
  XChangeProperty(fl_display, xid, motif_hints, motif_hints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(fl_display);
}

void KeepAbove(const Fl_Window& window, bool on) {
  const Window xid = fl_xid(&window);
  if (!xid) return;
  constexpr long kRemove = 0;
  constexpr long kAdd = 1;
  constexpr long kFromApplication = 1;
  SendToWindowManager(xid, Intern("_NET_WM_STATE"), on ? kAdd : kRemove,
                      static_cast<long>(Intern("_NET_WM_STATE_ABOVE")), 0, kFromApplication);
}

}  // namespace gadgets::fltk
