/*
 * Tells the X window manager which title-bar functions a fixed-size window gets, and asks it in
 * advance how thick a frame it would draw. ProbeFrameExtents checks the root window's
 * _NET_SUPPORTED list, then builds an unmapped probe window with the same size limits and Motif
 * hints as the real window. It sends _NET_REQUEST_FRAME_EXTENTS and waits, bounded by
 * kProbeTimeout, for the _NET_FRAME_EXTENTS property, then destroys the probe. SetWindowFunctions
 * puts the same hints on a window once it is shown. Every call goes through fl_display:
 * ProbeFrameExtents opens the display itself, SetWindowFunctions needs it already open.
 */
#include "platform/forms/fltk/x11_window.hpp"

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>

namespace forms::fltk {
namespace {

// _MOTIF_WM_HINTS, the one hint most window managers read for the title bar's buttons.
constexpr long kMwmHintsFunctions = 1;
// Bit values: the flags word says which of the hint's fields hold data, and the functions and
// decorations words are sets of these bits.
constexpr long kMwmHintsDecorations = 2;
constexpr long kMwmFuncMove = 4;
constexpr long kMwmFuncMinimize = 8;
constexpr long kMwmFuncMaximize = 16;
constexpr long kMwmFuncClose = 32;
constexpr long kMwmDecorBorder = 2;
constexpr long kMwmDecorTitle = 8;
constexpr long kMwmDecorMenu = 16;
constexpr long kMwmDecorMinimize = 32;
constexpr long kMwmDecorMaximize = 64;

// A window manager that never answers costs a probe at most this long.
constexpr auto kProbeTimeout = std::chrono::milliseconds(250);

// With only_if_exists False the server creates a missing atom, so a name always yields an atom.
Atom Intern(const char* name) { return XInternAtom(fl_display, name, False); }

void SetFunctions(Window window, const TBorderIcons& icons) {
  // Moving, the border and the title are always offered and resizing never is, so even a form with
  // no border icons keeps a movable title bar.
  long functions = kMwmFuncMove;
  long decorations = kMwmDecorBorder | kMwmDecorTitle;
  if (icons.SystemMenu) {
    functions |= kMwmFuncClose;
    decorations |= kMwmDecorMenu;
  }
  if (icons.Minimize) {
    functions |= kMwmFuncMinimize;
    decorations |= kMwmDecorMinimize;
  }
  if (icons.Maximize) {
    functions |= kMwmFuncMaximize;
    decorations |= kMwmDecorMaximize;
  }
  // The Motif layout is flags, functions, decorations, input mode and status; only the first two
  // fields are marked valid.
  long hints[5] = {kMwmHintsFunctions | kMwmHintsDecorations, functions, decorations, 0, 0};
  const Atom atom = Intern("_MOTIF_WM_HINTS");
  // Xlib takes format-32 property data as an array of long. PropModeReplace overwrites earlier
  // hints, so each call sets the whole hint.
  XChangeProperty(fl_display, window, atom, atom, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
}

bool WindowManagerSupports(Atom wanted) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  const Window root = RootWindow(fl_display, fl_screen);
  // Reads at most 4096 atoms of the list and ignores any remainder. A failed read or a missing
  // property counts as no support.
  if (XGetWindowProperty(fl_display, root, Intern("_NET_SUPPORTED"), 0, 4096, False, XA_ATOM,
                         &type, &format, &count, &remaining, &data) != Success ||
      !data) {
    return false;
  }
  bool found = false;
  if (type == XA_ATOM && format == 32) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  XFree(data);
  return found;
}

std::optional<FrameExtents> ReadFrameExtents(Window window, Atom extents) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // The four values are left, right, top and bottom, the order of FrameExtents' fields.
  if (XGetWindowProperty(fl_display, window, extents, 0, 4, False, XA_CARDINAL, &type, &format,
                         &count, &remaining, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<FrameExtents> result;
  // A property of any other type, format or length gives nullopt, and the data is still freed.
  if (type == XA_CARDINAL && format == 32 && count == 4) {
    const long* values = reinterpret_cast<const long*>(data);
    result = FrameExtents{static_cast<int>(values[0]), static_cast<int>(values[1]),
                          static_cast<int>(values[2]), static_cast<int>(values[3])};
  }
  XFree(data);
  return result;
}

// Waits for the window manager to set _NET_FRAME_EXTENTS on `window`, taking only that window's
// property events from the queue.
std::optional<FrameExtents> AwaitFrameExtents(Window window, Atom extents) {
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  for (;;) {
    XEvent event;
    // Takes only this window's PropertyNotify events off the queue, so FLTK still receives every
    // other event. Changes to other properties of the probe are dropped.
    while (XCheckTypedWindowEvent(fl_display, window, PropertyNotify, &event)) {
      // The event only names the atom, so the property itself is read. A deletion also lands here,
      // and then the read gives nullopt.
      if (event.xproperty.atom == extents) return ReadFrameExtents(window, extents);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is rounded down to whole milliseconds, so less than one millisecond ends the
    // wait.
    if (left.count() <= 0) return std::nullopt;
    pollfd connection{ConnectionNumber(fl_display), POLLIN, 0};
    // The poll result is ignored: the loop checks the queue and the deadline again either way.
    poll(&connection, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

std::optional<FrameExtents> ProbeFrameExtents(int client_width, int client_height,
                                              const TBorderIcons& icons) {
  fl_open_display();
  const Atom request = Intern("_NET_REQUEST_FRAME_EXTENTS");
  // Without support no request is sent, and the caller gets nullopt.
  if (!WindowManagerSupports(request)) return std::nullopt;

  const Window root = RootWindow(fl_display, fl_screen);
  // The probe is never mapped; the request is for a window that is not yet shown.
  const Window probe =
      XCreateSimpleWindow(fl_display, root, 0, 0, client_width, client_height, 0, 0, 0);
  // Equal minimum and maximum sizes make the window manager treat the probe as fixed-size, as it
  // treats the form's window.
  XSizeHints size{};
  size.flags = PMinSize | PMaxSize;
  size.min_width = size.max_width = client_width;
  size.min_height = size.max_height = client_height;
  XSetWMNormalHints(fl_display, probe, &size);
  SetFunctions(probe, icons);
  // Selected before the request is sent, so an answer that comes quickly still raises an event.
  XSelectInput(fl_display, probe, PropertyChangeMask);

  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = probe;
  message.xclient.message_type = request;
  message.xclient.format = 32;
  // The request goes to the root window with the substructure masks, the route window managers
  // listen on for client messages.
  XSendEvent(fl_display, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
             &message);
  XFlush(fl_display);

  const std::optional<FrameExtents> extents =
      AwaitFrameExtents(probe, Intern("_NET_FRAME_EXTENTS"));
  // The probe is destroyed whatever the outcome, and the flush sends that at once.
  XDestroyWindow(fl_display, probe);
  XFlush(fl_display);
  return extents;
}

// Needs an open display and a window already created on the server; the flush sends the hints
// without waiting for the event loop.
void SetWindowFunctions(unsigned long xid, const TBorderIcons& icons) {
  SetFunctions(static_cast<Window>(xid), icons);
  XFlush(fl_display);
}

}  // namespace forms::fltk
