// What FLTK leaves to the window manager on X11: the title bar's buttons, the frame it puts around
// a window, and keeping a window above the others. Everything goes over FLTK's display connection,
// which must be open; windows are X window ids.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace ui::x11 {

// What a fixed-size window offers: a border and, as asked, a title bar, a window menu with close,
// and minimise and maximise buttons; never a sizing border.
struct WindowFunctions {
  bool title_bar = true;
  bool close = false;
  bool minimise = false;
  bool maximise = false;
};

// Tells the window manager (Motif hints) which decorations and functions `window` has. Nothing
// for window 0, a window not shown yet.
void SetWindowFunctions(unsigned long window, const WindowFunctions& functions);

// Asks the window manager to keep a shown window above the others, or to stop (EWMH). Nothing for
// window 0.
void KeepAbove(unsigned long window, bool on);

struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// Asks the window manager, with a scratch window that is never shown, for the frame it would put
// around a fixed-size window of this client size and these functions
// (_NET_REQUEST_FRAME_EXTENTS). Nothing when it does not support the request or gives no answer
// within `timeout`.
std::optional<FrameExtents> ProbeFrameExtents(int client_width, int client_height,
                                              const WindowFunctions& functions,
                                              std::chrono::milliseconds timeout);

// A property of an X window made of 32-bit items (atoms, cardinals); empty when it is missing or
// of another format.
std::vector<long> ReadLongProperty(unsigned long window, const char* property);

}  // namespace ui::x11
