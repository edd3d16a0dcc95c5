// Drawing the plot: the temperature line against time with its axes and grid, button presses
// and releases as marks along the time axis, absences as shaded gaps, and beside the plot the
// newest reading in large type.
#pragma once

#include <string>

#include "trend/canvas.hpp"
#include "trend/history.hpp"

namespace trend {

// The colours, fixed so that tests can find each element in the pixels of a window or picture.
namespace colors {
inline constexpr Rgb kBackground{255, 255, 255};
inline constexpr Rgb kGrid{225, 225, 225};
inline constexpr Rgb kAxis{40, 40, 40};
inline constexpr Rgb kLine{0, 90, 200};
inline constexpr Rgb kPress{220, 40, 40};    // a button went down
inline constexpr Rgb kRelease{40, 160, 40};  // a button came up
inline constexpr Rgb kAbsent{236, 236, 236};
inline constexpr Rgb kText{20, 20, 20};
}  // namespace colors

struct PlotFrame {
  Time from;  // left edge
  Time to;    // right edge
  std::string source;  // what the values come from: "board 1-1.4", "night.csv"
  bool live = false;   // the right edge follows the present
};

// Where things go in a picture of width x height.
struct PlotLayout {
  int plot_x = 0, plot_y = 0, plot_width = 0, plot_height = 0;  // the area of the line
  int marks_y = 0, marks_height = 0;  // the strip of button marks under the plot
  int value_x = 0, value_width = 0;   // the panel of the newest reading
};
PlotLayout Layout(Canvas& canvas, int width, int height);

// The lower and upper end of the temperature axis, in degrees, for readings from `low` to `high`
// (raw): round numbers with a little room, never narrower than kLeastSpanCelsius.
inline constexpr double kLeastSpanCelsius = 2.0;
struct Scale {
  double low = 0, high = 0, step = 0;  // step: the distance between labelled grid lines
};
Scale TemperatureScale(std::int16_t low, std::int16_t high);

void DrawPlot(Canvas& canvas, int width, int height, const History& history,
              const PlotFrame& frame);

}  // namespace trend
