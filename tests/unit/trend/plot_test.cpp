/*
 * Tests the plot against a pixel canvas: the temperature scale picked for a range of raw readings,
 * and what DrawPlot puts on screen for a rising ramp, button changes, an absence and sizes or
 * histories with little in them. Each drawing test fills a History, draws one PlotFrame into a
 * PixelCanvas, then asks Layout for the same canvas and size to find the plot area and the mark
 * strip. It looks only at pixels of the line, press, release and absence colours, and XOf turns a
 * time into the column to look at.
 */
#include "trend/plot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/unit/trend/pixel_canvas.hpp"

namespace trend {
namespace {

using testing::PixelCanvas;

// A fixed start in milliseconds, so that every time used below is an offset from it.
const Time kStart{Millis(1'800'000'000'000)};

// Seconds become whole milliseconds, truncated: 26.3 s is kStart plus 26,300 ms.
Time At(double seconds) { return kStart + Millis(static_cast<long long>(seconds * 1000)); }

// The x of a time in the plot of `canvas`.
int XOf(PixelCanvas& canvas, const PlotFrame& frame, Time time) {
  // Layout is asked again with the canvas and size that DrawPlot was given.
  const PlotLayout layout = Layout(canvas, canvas.width(), canvas.height());
  const auto d = (time - frame.from).count();
  // For a plot 600 pixels wide over 60 s, 20 s gives (20,001 × 600 − 1) / 60,000 = 200, so plot_x
  // + 200; the frame's own start gives plot_x.
  return layout.plot_x + static_cast<int>(((d + 1) * layout.plot_width - 1) /
                                          (frame.to - frame.from).count());
}

TEST(TemperatureScale, ShowsTheReadingsOnRoundNumbersAndNeverNarrowerThanTheLeastSpan) {
  struct Case {
    std::int16_t low, high;
  };
  // One value, one raw step, a span across zero, bounds given high before low, the whole int16
  // range and a single negative value.
  const Case cases[] = {{400, 400}, {400, 401}, {-16, 16}, {0, 1600}, {1600, 0},
                        {-32768, 32767}, {-3, -3}, {1000, 1900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.low << ".." << c.high);
    const Scale scale = TemperatureScale(c.low, c.high);
    EXPECT_LE(scale.low, board::ToCelsius(std::min(c.low, c.high)));
    EXPECT_GE(scale.high, board::ToCelsius(std::max(c.low, c.high)));
    EXPECT_GE(scale.high - scale.low, kLeastSpanCelsius);
    ASSERT_GT(scale.step, 0);
    const double lines = (scale.high - scale.low) / scale.step;
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 10);
    // The low end lies on a whole number of steps, with room for floating-point error.
    EXPECT_NEAR(scale.low / scale.step, std::round(scale.low / scale.step), 1e-9);
  }
}

TEST(DrawPlot, ARisingRampIsDrawnRisingAndHeldWhereNoReadingCame) {
  History history;
  // The raw value rises by 8 each second, from 320 at 0 s to 640 at 40 s.
  for (int second = 0; second <= 40; ++second) history.AddTemperature(At(second), 320 + 8 * second);
  const PlotFrame frame{At(-5), At(55), "board", false};
  PixelCanvas canvas(800, 400);
  DrawPlot(canvas, canvas.width(), canvas.height(), history, frame);
  const PlotLayout layout = Layout(canvas, canvas.width(), canvas.height());
  const int top = layout.plot_y, bottom = layout.plot_y + layout.plot_height;

  int previous = bottom;
  // Each column from just after the first reading to the last must hold the line, and smaller y is
  // higher, so a rising ramp never gets a larger y.
  for (int x = XOf(canvas, frame, At(0)) + 1; x <= XOf(canvas, frame, At(40)); ++x) {
    const int y = canvas.TopmostIn(x, colors::kLine, top, bottom);
    ASSERT_GE(y, 0) << "no line at x " << x;
    EXPECT_LE(y, previous) << "the line falls at x " << x;
    previous = y;
  }
  const int first = canvas.TopmostIn(XOf(canvas, frame, At(0)), colors::kLine, top, bottom);
  // first is the bottom of the ramp and previous its top, so their difference is the height the
  // ramp covers.
  EXPECT_GT(first - previous, layout.plot_height / 2) << "the ramp spans most of the height";
  // Nothing before the first reading; a file's line stops at its last reading.
  EXPECT_EQ(canvas.TopmostIn(XOf(canvas, frame, At(-2)), colors::kLine, top, bottom), -1);
  EXPECT_EQ(canvas.TopmostIn(XOf(canvas, frame, At(50)), colors::kLine, top, bottom), -1);

  // Live, the newest reading stands until the present.
  PixelCanvas live(800, 400);
  DrawPlot(live, live.width(), live.height(), history, {At(-5), At(55), "board", true});
  // The same size gives the same layout, so frame's columns and top and bottom still apply to the
  // live picture.
  EXPECT_EQ(live.TopmostIn(XOf(live, frame, At(50)), colors::kLine, top, bottom), previous);
}

TEST(DrawPlot, PressesAndReleasesAreMarkedWhereTheyHappened) {
  History history;
  board::ButtonStates up{true, true, true, true, true, true};
  // A first report with every button up changes nothing, as buttons rest up.
  history.AddButtons(At(1), up);
  up[2] = false;  // button 3 down
  history.AddButtons(At(20), up);
  up[2] = true;
  history.AddButtons(At(40), up);
  history.AddTemperature(At(1), 400);
  const PlotFrame frame{At(0), At(60), "board", false};
  PixelCanvas canvas(800, 400);
  DrawPlot(canvas, canvas.width(), canvas.height(), history, frame);
  const PlotLayout layout = Layout(canvas, canvas.width(), canvas.height());
  const int strip_top = layout.marks_y, strip_bottom = layout.marks_y + layout.marks_height;

  const auto marks_near = [&](Rgb color, double seconds) {
    const int x = XOf(canvas, frame, At(seconds));
    // Seven columns centred on the time, within the mark strip only.
    return canvas.Count(color, x - 3, strip_top, x + 4, strip_bottom);
  };
  EXPECT_GT(marks_near(colors::kPress, 20), 0);
  EXPECT_GT(marks_near(colors::kRelease, 40), 0);
  EXPECT_EQ(marks_near(colors::kRelease, 20), 0);
  EXPECT_EQ(marks_near(colors::kPress, 40), 0);
  // Every press and release pixel left of the value column, at any height, must lie in the two
  // windows above.
  const int all = canvas.Count(colors::kPress, 0, 0, layout.value_x, canvas.height()) +
                  canvas.Count(colors::kRelease, 0, 0, layout.value_x, canvas.height());
  EXPECT_EQ(all, marks_near(colors::kPress, 20) + marks_near(colors::kRelease, 40))
      << "marks only where buttons changed (a first report of all up changes nothing)";
  // Button 3's row.
  const int x = XOf(canvas, frame, At(20));
  const int row = canvas.TopmostIn(x, colors::kPress, strip_top, strip_bottom);
  // The strip is split into one row per button; button 3 is index 2.
  EXPECT_EQ((row - strip_top) / (layout.marks_height / board::kButtonCount), 2);
}

TEST(DrawPlot, TheLineBreaksWhereTheBoardWasAway) {
  History history;
  for (int second = 0; second <= 60; ++second) {
    if (second == 25) history.BeginAbsence(At(25));
    if (second == 35) history.EndAbsence(At(35));
    if (second < 25 || second >= 35) history.AddTemperature(At(second), 400);
  }
  const PlotFrame frame{At(0), At(60), "board", false};
  PixelCanvas canvas(800, 400);
  DrawPlot(canvas, canvas.width(), canvas.height(), history, frame);
  const PlotLayout layout = Layout(canvas, canvas.width(), canvas.height());
  const int top = layout.plot_y, bottom = layout.plot_y + layout.plot_height;
  // Times well inside the absence, away from its edges.
  for (double second : {26.3, 29.3, 33.7}) {
    const int x = XOf(canvas, frame, At(second));
    EXPECT_EQ(canvas.TopmostIn(x, colors::kLine, top, bottom), -1) << second << " s";
    EXPECT_GE(canvas.TopmostIn(x, colors::kAbsent, top, bottom), 0) << second << " s";
  }
  for (double second : {20.0, 40.0}) {
    EXPECT_GE(canvas.TopmostIn(XOf(canvas, frame, At(second)), colors::kLine, top, bottom), 0);
  }
}

TEST(DrawPlot, AnyPictureSizeAndAnEmptyHistoryAreDrawnWithoutHarm) {
  History empty;
  History full;
  full.AddTemperature(At(0), -32768);
  full.AddTemperature(At(1), 32767);
  // From one pixel up, with the most negative and most positive raw values.
  for (const auto& [width, height] : {std::pair{1, 1}, {20, 10}, {120, 60}, {2000, 1200}}) {
    for (const History* history : {&empty, &full}) {
      PixelCanvas canvas(width, height);
      DrawPlot(canvas, width, height, *history, {At(-1), At(2), "x", true});
    }
  }
  PixelCanvas canvas(600, 300);
  DrawPlot(canvas, 600, 300, empty, {At(0), At(10), "board", true});
  // An empty history shows this text instead of a line.
  EXPECT_NE(std::find(canvas.texts().begin(), canvas.texts().end(), "Waiting for readings"),
            canvas.texts().end());
}

}  // namespace
}  // namespace trend
