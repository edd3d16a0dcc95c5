// Pyrola's window: window 0 and its numbered gadgets.
#pragma once

#include "platform/gadgets/gadgets.hpp"

namespace pyrola {

inline constexpr int kWindow = 0;
inline constexpr int kTemperatureFont = 2;
inline constexpr int kPresenceTimer = 1;

inline constexpr int kStatusText = 0;
inline constexpr int kTemperatureField = 1;
inline constexpr int kLedFrame = 2;
inline constexpr int kButtonFrame = 9;

// LED k (1 to 6) is check box k + 2; button k has caption 2k + 8 and state text 2k + 9.
constexpr int LedBox(int k) { return k + 2; }
constexpr int ButtonCaption(int k) { return 2 * k + 8; }
constexpr int ButtonStateText(int k) { return 2 * k + 9; }

inline constexpr const char* kTitle = "Quelvo";
inline constexpr const char* kNoDevice = "No HID device";
inline constexpr const char* kDiscovered = "Discovered device";
inline constexpr const char* kOff = "OFF";
inline constexpr const char* kUp = "Up";
inline constexpr const char* kDown = "Down";

// Builds the hidden window with all its gadgets and their first texts.
void BuildWindow(gadgets::Toolkit& toolkit);

}  // namespace pyrola
