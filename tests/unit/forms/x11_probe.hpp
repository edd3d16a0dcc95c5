// Looking at forms' windows from outside, as the X server and the window manager see them, and
// driving them with real input. For tests under a display with a window manager.
#pragma once

// GoogleTest before the X headers, whose None macro it cannot stand.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace forms::testing {

// Handles FLTK events until `done` holds; false after `timeout`.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Fl::wait(0.02);
  }
  return true;
}

// Handles FLTK events for a while, for things that must not happen.
inline void PumpFor(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

inline std::vector<unsigned long> Property(Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(fl_display, window, XInternAtom(fl_display, name, False), 0, 8192,
                         False, type, &actual, &format, &count, &remaining, &data) == Success &&
      data) {
    if (format == 32) {
      const long* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

inline std::vector<std::string> AtomNames(Window window, const char* name) {
  std::vector<std::string> names;
  for (unsigned long atom : Property(window, name, XA_ATOM)) {
    char* text = XGetAtomName(fl_display, atom);
    names.emplace_back(text);
    XFree(text);
  }
  return names;
}

struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The window manager's frame around `window`: the ancestor that is a child of the root.
inline ScreenRect FrameOf(Window window) {
  Window root = None, parent = None, *children = nullptr;
  unsigned count = 0;
  Window frame = window;
  for (;;) {
    XQueryTree(fl_display, frame, &root, &parent, &children, &count);
    if (children) XFree(children);
    if (parent == root) break;
    frame = parent;
  }
  XWindowAttributes attributes;
  XGetWindowAttributes(fl_display, frame, &attributes);
  return {attributes.x, attributes.y, attributes.width, attributes.height};
}

inline ScreenRect ClientOf(Window window) {
  XWindowAttributes attributes;
  XGetWindowAttributes(fl_display, window, &attributes);
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(fl_display, window, attributes.root, 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

// The colour on screen at a point of the window, as 0xRRGGBB.
inline unsigned long PixelAt(Window window, int x, int y) {
  XImage* image = XGetImage(fl_display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0xFFFFFFFF;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return pixel;
}

// Asks the window manager to close the window, as its close button does.
inline void RequestClose(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(fl_display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[1] = 2;  // from a pager or the like: the window manager obeys at once
  XSendEvent(fl_display, DefaultRootWindow(fl_display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(fl_display);
}

// Real input through the X server, as a user gives it.
inline void Xdotool(const std::string& arguments) {
  XSync(fl_display, False);
  const std::string command = "xdotool " + arguments;
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
}

inline Window ActiveWindow() {
  const auto active =
      Property(DefaultRootWindow(fl_display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() ? None : static_cast<Window>(active[0]);
}

}  // namespace forms::testing
