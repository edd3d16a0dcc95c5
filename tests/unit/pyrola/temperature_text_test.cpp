/*
 * Checks pyrola::TemperatureText on raw board readings turned into degrees by board::ToCelsius:
 * one decimal, halves rounded away from zero, and no text at all outside raw -799 to 2000.
 */
#include "pyrola/temperature_text.hpp"

#include <gtest/gtest.h>

#include "protocol/board.hpp"

namespace {

TEST(TemperatureText, OneDecimalHalvesAwayFromZeroWithinTheShownRange) {
  struct Case { std::int16_t raw; const char* text; };
  // Raw counts sixteenths of a degree, so 404 is 25.25 and shows 25.3, and -4 is -0.25 and shows
  // -0.3. The unit is split into two literals so the hex escape ends before the C.
  const Case cases[] = {
      {400, "25.0 \xB0" "C"},  {402, "25.1 \xB0" "C"},   {404, "25.3 \xB0" "C"},
      {12, "0.8 \xB0" "C"},    {0, "0.0 \xB0" "C"},      {-1, "-0.1 \xB0" "C"},
      {-4, "-0.3 \xB0" "C"},   {-799, "-49.9 \xB0" "C"}, {2000, "125.0 \xB0" "C"},
      {512, "32.0 \xB0" "C"},  {767, "47.9 \xB0" "C"},   {1999, "124.9 \xB0" "C"},
      {-2, "-0.1 \xB0" "C"},   {-8, "-0.5 \xB0" "C"},    {-12, "-0.8 \xB0" "C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pyrola::TemperatureText(board::ToCelsius(c.raw)), c.text) << c.raw;
  }
}

TEST(TemperatureText, NothingOutsideTheShownRange) {
  for (const std::int16_t raw : {-800, 2001, -32768, 32767, -801}) {
    EXPECT_FALSE(pyrola::TemperatureText(board::ToCelsius(raw))) << raw;
  }
}

}  // namespace
