/*
 * Opens FLTK's X display and reads the primary screen and the vertical resolution. VerticalDpi
 * reads fl_display, so it depends on OpenDisplay having succeeded.
 */
#include "platform/gadgets/fltk/x11.hpp"

#include <FL/Fl.H>
#include <FL/x.H>

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace gadgets::fltk {

bool OpenDisplay() {
  static bool opened = false;
  static std::once_flag once;
  // call_once makes concurrent first callers wait, and a failed open is never retried.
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
  // 1080 pixels over 285 mm gives 1080 × 25.4 / 285 ≈ 96.25, rounded to 96. An unparsable or
  // non-positive Xft.dpi falls through to here.
  const int millimetres = DisplayHeightMM(fl_display, fl_screen);
  if (millimetres <= 0) return 96;
  return static_cast<int>(std::lround(DisplayHeight(fl_display, fl_screen) * 25.4 / millimetres));
}

}  // namespace gadgets::fltk
