// Helpers for the tests of the FLTK toolkit: a panel like the programs build, X properties, and
// waits that keep FLTK running.
#pragma once

// clang-format off
#include <gtest/gtest.h>  // before Xlib, which defines None
#include <FL/Fl.H>
#include <FL/x.H>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/gadgets/fltk/x11.hpp"
#include "platform/gadgets/gadgets.hpp"

namespace gadgets::testing {

using namespace std::chrono_literals;

// Numbers of the panel's gadgets.
inline constexpr int kStatus = 0;
inline constexpr int kField = 1;
inline constexpr int kFirstLed = 3;     // check boxes 3 to 8
inline constexpr int kFirstState = 11;  // state texts 11, 13, ..., 21

// A window of two frames, six check boxes and a column of captions and state texts.
inline void BuildPanel(Toolkit& toolkit, unsigned window_flags = 0x10CA0001) {
  toolkit.LoadFont(2, "Arial", 22, kFontBold);
  toolkit.OpenWindow(0, 0, 0, 230, 220, "Panel", window_flags);
  toolkit.StickyWindow(0, true);
  toolkit.TextGadget(kStatus, 4, 4, 162, 16, "No device", kTextCenter);
  toolkit.StringGadget(kField, 16, 24, 140, 40, "OFF", kStringReadOnly | kStringCenter);
  toolkit.SetGadgetFont(kField, toolkit.FontID(2));
  toolkit.SetGadgetColor(kField, kFrontColor, 0xDF0000);
  toolkit.FrameGadget(2, 4, 70, 80, 144, "Leds");
  for (int k = 1, y = 88; k <= 6; ++k, y += 20) {
    toolkit.CheckBoxGadget(k + 2, 20, y, 50, 16, "Led " + std::to_string(k));
  }
  toolkit.FrameGadget(9, 100, 70, 120, 144, "Buttons");
  for (int k = 1, y = 88; k <= 6; ++k, y += 20) {
    toolkit.TextGadget(2 * k + 8, 104, y, 50, 16, "Button " + std::to_string(k) + ":", kTextRight);
    toolkit.TextGadget(2 * k + 9, 160, y, 50, 16, "Up", 0);
  }
  toolkit.SetGadgetColor(kFirstState, kFrontColor, 0xC70000);
}

// Runs FLTK until `done` holds; false when `limit` passed first.
template <typename Done>
bool PumpUntil(Done done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Fl::wait(0.01);
  }
  return true;
}

// Runs a shell command (xdotool, say) while FLTK keeps serving the display.
inline int RunPumping(const std::string& command) {
  int status = -1;
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    status = std::system(command.c_str());
    finished = true;
  });
  PumpUntil([&] { return finished.load(); }, 20000ms);
  runner.join();
  XSync(fl_display, False);
  Fl::check();
  return status;
}

inline Atom Intern(const char* name) { return XInternAtom(fl_display, name, False); }

inline bool HasAtom(Window window, const char* property, const char* atom) {
  for (long item : fltk::ReadLongProperty(window, property)) {
    if (static_cast<Atom>(item) == Intern(atom)) return true;
  }
  return false;
}

}  // namespace gadgets::testing
