#pragma once

#include <optional>
#include <string>

namespace pyrola {

// The temperature field's text for a temperature in degrees Celsius (a multiple of 1/16):
// one decimal, halves rounded away from zero, then " °C" (degree sign as the Latin-1 byte).
// Nothing for temperatures outside the shown range (-50, 125].
std::optional<std::string> TemperatureText(float celsius);

}  // namespace pyrola
