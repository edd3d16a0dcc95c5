/*
 * Builds Pyrola's hidden window through the gadgets toolkit. The icon and the bold 22-point font
 * come first, then the window, the status text and the read-only temperature field, then two
 * frames of six rows each for LEDs and buttons. The font is loaded before the field is built
 * because the field gets it through FontID. Gadget numbers come from LedBox, ButtonCaption and
 * ButtonStateText, so the LEDs use 3 to 8 and the buttons 10 to 21, with the frames at 2 and 9.
 */
#include "pyrola/window.hpp"

#include <string>

#include "pyrola/resources/icon.hpp"

namespace pyrola {
namespace {

constexpr unsigned kWindowFlags = gadgets::kWindowScreenCentered | gadgets::kWindowTitleBar |
                                  gadgets::kWindowSystemMenu | gadgets::kWindowMinimizeGadget |
                                  gadgets::kWindowInvisible;
static_assert(kWindowFlags == 0x10CA0001);

constexpr std::uint32_t kTemperatureColour = gadgets::Rgb(0, 0, 223);
constexpr std::uint32_t kButton1Colour = gadgets::Rgb(0, 0, 199);

}  // namespace

void BuildWindow(gadgets::Toolkit& toolkit) {
  toolkit.SetWindowIcon(kIcon);
  toolkit.LoadFont(kTemperatureFont, "Arial", 22, gadgets::kFontBold);
  toolkit.OpenWindow(kWindow, 0, 0, 230, 220, kTitle, kWindowFlags);
  toolkit.StickyWindow(kWindow, true);

  toolkit.TextGadget(kStatusText, 4, 4, 162, 16, kNoDevice, gadgets::kTextCenter);
  toolkit.StringGadget(kTemperatureField, 16, 24, 140, 40, kOff,
                       gadgets::kStringReadOnly | gadgets::kStringCenter);
  toolkit.SetGadgetFont(kTemperatureField, toolkit.FontID(kTemperatureFont));
  toolkit.SetGadgetColor(kTemperatureField, gadgets::kFrontColor, kTemperatureColour);

  toolkit.FrameGadget(kLedFrame, 4, 70, 80, 144, "Leds PORTB");
  // Rows sit 20 apart from y = 88, so row 6 is at 188 and ends at 204, inside its frame, which
  // runs to 214.
  for (int k = 1, y = 88; k <= 6; ++k, y += 20) {
    toolkit.CheckBoxGadget(LedBox(k), 20, y, 50, 16, "Led " + std::to_string(k));
  }

  toolkit.FrameGadget(kButtonFrame, 100, 70, 120, 144, "Buttons PORTC");
  for (int k = 1, y = 88; k <= 6; ++k, y += 20) {
    toolkit.TextGadget(ButtonCaption(k), 104, y, 50, 16, "Button " + std::to_string(k) + ":",
                       gadgets::kTextRight);
    toolkit.TextGadget(ButtonStateText(k), 160, y, 50, 16, kUp, 0);
  }
  // Only button 1's state text is coloured.
  toolkit.SetGadgetColor(ButtonStateText(1), gadgets::kFrontColor, kButton1Colour);
}

}  // namespace pyrola
