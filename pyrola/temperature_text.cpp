#include "pyrola/temperature_text.hpp"

#include <cmath>
#include <cstdlib>

namespace pyrola {

std::optional<std::string> TemperatureText(float celsius) {
  if (!(celsius > -50.0f && celsius <= 125.0f)) return std::nullopt;
  // celsius is k/16, so celsius * 10 is exact in double and std::round sees the true halves.
  const long tenths = std::lround(static_cast<double>(celsius) * 10.0);
  const long magnitude = std::labs(tenths);
  std::string text = tenths < 0 ? "-" : "";
  text += std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10);
  return text + " \xB0" "C";
}

}  // namespace pyrola
