// What the toolkit asks of the X server and the window manager beyond FLTK.
#pragma once

#include <vector>

#include "platform/gadgets/metrics.hpp"

class Fl_Window;

namespace gadgets::fltk {

// Opens FLTK's connection to the X server, once per process. False when there is no display.
bool OpenDisplay();

// The screen that windows are centred on: the first one, whole (not its work area).
Rect PrimaryScreen();

// The display's vertical resolution in whole dots per inch: the desktop's font resolution
// (Xft.dpi) when it sets one, else the screen's physical resolution.
int VerticalDpi();

// How much the window manager adds around a window that cannot be resized: asked of it
// (_NET_REQUEST_FRAME_EXTENTS) with a scratch window, all 0 without a window manager that answers.
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};
FrameExtents ProbeFrameExtents(int inner_width, int inner_height);

// Tells the window manager which decorations and functions a shown window has (Motif hints): a
// border and, as asked, a title bar, a window menu with close, and a minimise button; never a
// maximise button or a sizing border.
void SetDecorations(const Fl_Window& window, bool title_bar, bool system_menu, bool minimise);

// A property of an X window made of 32-bit items (atoms, cardinals); empty when it is missing or
// of another format.
std::vector<long> ReadLongProperty(unsigned long window, const char* property);

// Asks the window manager to keep a shown window above the others, or to stop (EWMH).
void KeepAbove(const Fl_Window& window, bool on);

}  // namespace gadgets::fltk
