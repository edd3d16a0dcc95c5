// What the toolkit asks of the X server beyond FLTK; what it asks of the window manager is in
// platform/ui/x11.
#pragma once

#include "platform/gadgets/metrics.hpp"
#include "platform/ui/x11/x11_window.hpp"

namespace gadgets::fltk {

// Window properties, as the toolkit's tests read them.
using ui::x11::ReadLongProperty;

// Opens FLTK's connection to the X server, once per process. False when there is no display.
bool OpenDisplay();

// The screen that windows are centred on: the first one, whole (not its work area).
Rect PrimaryScreen();

// The display's vertical resolution in whole dots per inch: the desktop's font resolution
// (Xft.dpi) when it sets one, else the screen's physical resolution.
int VerticalDpi();

}  // namespace gadgets::fltk
