// What FLTK leaves to the window manager: the frame it puts around a window and the functions
// (minimise, maximise, close) it offers in the title bar.
#pragma once

#include <optional>

#include "platform/forms/form.hpp"

namespace forms::fltk {

struct FrameExtents {
  int Left = 0;
  int Right = 0;
  int Top = 0;
  int Bottom = 0;
};

// Asks the window manager, before any window is shown, for the frame it would give a fixed-size
// window of this client size and these border icons. Nothing when there is no window manager or
// it does not answer within a fraction of a second.
std::optional<FrameExtents> ProbeFrameExtents(int client_width, int client_height,
                                              const TBorderIcons& icons);

// Offers the window manager only the functions of a fixed-size window with these border icons.
// `xid` is the X window id of a shown window.
void SetWindowFunctions(unsigned long xid, const TBorderIcons& icons);

}  // namespace forms::fltk
