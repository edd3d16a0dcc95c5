/*
 * Talks to the X window manager over FLTK's display connection: writes Motif hints for the title
 * bar's buttons, asks for keep-above through _NET_WM_STATE, and measures a frame before any real
 * window exists. ProbeFrameExtents makes an unmapped window of the client size with the wanted
 * hints, sends _NET_REQUEST_FRAME_EXTENTS, and waits for _NET_FRAME_EXTENTS on it, taking only
 * that window's property events so FLTK's other queued events stay. fl_display must be open before
 * any call.
 */
#include "platform/ui/x11/x11_window.hpp"

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>

namespace ui::x11 {
namespace {

Atom Intern(const char* name) { return XInternAtom(fl_display, name, False); }

Window Root() { return RootWindow(fl_display, fl_screen); }

bool WindowManagerSupports(Atom feature) {
  // The root's _NET_SUPPORTED lists each atom the manager handles; an absent property means
  // nothing is supported.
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
  // Sent to the root with substructure masks, so the window manager, which redirects them,
  // receives the request.
  XSendEvent(fl_display, Root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(fl_display);
}

// _MOTIF_WM_HINTS, the one hint most window managers read for the title bar's buttons.
void WriteMotifHints(Window window, const WindowFunctions& wanted) {
  constexpr long kFunctionsGiven = 1, kDecorationsGiven = 2;
  constexpr long kMove = 4, kMinimise = 8, kMaximise = 16, kClose = 32;
  constexpr long kBorder = 2, kTitle = 8, kMenu = 16, kMinimiseButton = 32, kMaximiseButton = 64;
  // Five longs in Motif's layout: flags, functions, decorations, input mode, status. Close only
  // with a title bar gives functions 4|32=36 and decorations 2|8|16=26.
  const long hints[5] = {
      kFunctionsGiven | kDecorationsGiven,
      kMove | (wanted.minimise ? kMinimise : 0L) | (wanted.maximise ? kMaximise : 0L) |
          (wanted.close ? kClose : 0L),
      kBorder | (wanted.title_bar ? kTitle : 0L) | (wanted.close ? kMenu : 0L) |
          (wanted.minimise ? kMinimiseButton : 0L) | (wanted.maximise ? kMaximiseButton : 0L),
      0,  // input mode
      0,  // status
  };
  const Atom motif_hints = Intern("_MOTIF_WM_HINTS");
  XChangeProperty(fl_display, window, motif_hints, motif_hints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
}

// Waits for the window manager to set _NET_FRAME_EXTENTS on `window`, taking only that window's
// property events from the queue.
std::optional<FrameExtents> AwaitFrameExtents(Window window, std::chrono::milliseconds timeout) {
  const Atom extents = Intern("_NET_FRAME_EXTENTS");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    XEvent event;
    while (XCheckTypedWindowEvent(fl_display, window, PropertyNotify, &event)) {
      if (event.xproperty.atom != extents) continue;
      const std::vector<long> values = ReadLongProperty(window, "_NET_FRAME_EXTENTS");
      // Anything but left, right, top and bottom counts as no answer.
      if (values.size() != 4) return std::nullopt;
      // A window manager's answer is not trusted to be sane.
      auto side = [](long value) { return static_cast<int>(std::clamp(value, 0L, 1000L)); };
      return FrameExtents{side(values[0]), side(values[1]), side(values[2]), side(values[3])};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked only after the queue is drained, so an answer already queued is taken even at the
    // deadline.
    if (left.count() <= 0) return std::nullopt;
    pollfd connection{ConnectionNumber(fl_display), POLLIN, 0};
    // Wakes when the connection has input; the next check reads it into the queue. A wake with
    // nothing for this window just loops.
    poll(&connection, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

std::vector<long> ReadLongProperty(unsigned long window, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<long> items;
  // Asks for up to 65536 32-bit units; a longer property is cut and the remainder ignored.
  if (XGetWindowProperty(fl_display, window, Intern(property), 0, 1 << 16, False, AnyPropertyType,
                         &type, &format, &count, &remaining, &data) == Success &&
      data) {
    // Other formats, like a missing property, give an empty vector.
    if (format == 32) {  // Xlib hands 32-bit items over as longs
      const auto* values = reinterpret_cast<const long*>(data);
      items.assign(values, values + count);
    }
    XFree(data);
  }
  return items;
}

void SetWindowFunctions(unsigned long window, const WindowFunctions& functions) {
  // A zero window id is ignored.
  if (!window) return;
  WriteMotifHints(window, functions);
  XFlush(fl_display);
}

void KeepAbove(unsigned long window, bool on) {
  if (!window) return;
  constexpr long kRemove = 0;
  constexpr long kAdd = 1;
  constexpr long kFromApplication = 1;
  SendToWindowManager(window, Intern("_NET_WM_STATE"), on ? kAdd : kRemove,
                      static_cast<long>(Intern("_NET_WM_STATE_ABOVE")), 0, kFromApplication);
}

std::optional<FrameExtents> ProbeFrameExtents(int client_width, int client_height,
                                              const WindowFunctions& functions,
                                              std::chrono::milliseconds timeout) {
  const Atom request = Intern("_NET_REQUEST_FRAME_EXTENTS");
  // A manager that does not list the request would never answer, so this returns at once instead
  // of waiting out the timeout.
  if (!WindowManagerSupports(request)) return std::nullopt;

  const Window probe =
      XCreateSimpleWindow(fl_display, Root(), 0, 0, client_width, client_height, 0, 0, 0);
  XSizeHints size{};
  // Min equals max: the manager sees a fixed-size window of exactly the client size.
  size.flags = PMinSize | PMaxSize;
  size.min_width = size.max_width = client_width;
  size.min_height = size.max_height = client_height;
  XSetWMNormalHints(fl_display, probe, &size);
  WriteMotifHints(probe, functions);
  // Selected before the request is sent, so the answer's PropertyNotify cannot be missed.
  XSelectInput(fl_display, probe, PropertyChangeMask);
  SendToWindowManager(probe, request, 0, 0, 0, 0);

  const std::optional<FrameExtents> extents = AwaitFrameExtents(probe, timeout);
  // Destroyed on timeout too.
  XDestroyWindow(fl_display, probe);
  XFlush(fl_display);
  return extents;
}

}  // namespace ui::x11
