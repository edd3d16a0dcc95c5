/*
 * Draws one picture of the plot onto a Canvas. Layout() divides the picture into the plot area,
 * the button-mark strip below it, a row of time labels under that, and a value panel on the right.
 * DrawPlot() asks History for one Column per pixel of plot width between frame.from and frame.to.
 * It then paints, in order: absent stretches, the temperature grid, the time grid, the axes, the
 * clipped line, the button marks, a note for an empty history, and the value panel.
 * TemperatureScale() fits the vertical axis to the raw range of the visible columns, or else to
 * the newest reading.
 */
#include "trend/plot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace trend {
namespace {

// Division rounding toward negative infinity, where C++ '/' rounds toward zero: FloorDiv(-7, 2) is
// -4, while -7 / 2 is -3. Times before from_ms need this.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

constexpr int kMarkRowHeight = 8;  // one row of the button strip: a press above a release
constexpr int kMarksGap = 4;       // between the plot and the strip
constexpr int kValuePanelWidth = 190;

// The precision goes in as an int argument ahead of the value, for a "%.*f" format. Longer output
// is cut at the 48-byte buffer.
std::string Printf(const char* format, double value, int decimals) {
  std::array<char, 48> text{};
  std::snprintf(text.data(), text.size(), format, decimals, value);
  return text.data();
}

// The distance between labelled times: the shortest of these that leaves room for a label.
constexpr std::array<std::int64_t, 20> kTimeSteps{
    1'000,     2'000,     5'000,      10'000,     15'000,     30'000,     60'000,
    120'000,   300'000,   600'000,    900'000,    1'800'000,  3'600'000,  7'200'000,
    10'800'000, 21'600'000, 43'200'000, 86'400'000, 172'800'000, 604'800'000};

// Seconds east of UTC where the plot is looked at, at `time`.
std::int64_t LocalOffsetSeconds(std::time_t time) {
  // Only the UI thread draws, so the C library's shared result buffers are safe here.
  std::tm local = *std::localtime(&time);
  std::tm utc = *std::gmtime(&time);
  // With tm_isdst cleared on both, mktime reads the two broken-down times the same way, so their
  // difference is the gap between the local and UTC wall clocks: 14:00 local against 12:00 UTC
  // gives 7200.
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return static_cast<std::int64_t>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

std::string TimeLabel(Time time, std::int64_t step_ms) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
  const std::tm local = *std::localtime(&seconds);
  std::array<char, 32> text{};
  // The label's precision follows the tick step: seconds below one minute, hours and minutes below
  // one day, month and day from one day up.
  const char* format = step_ms < 60'000 ? "%H:%M:%S" : step_ms < 86'400'000 ? "%H:%M" : "%m-%d";
  std::strftime(text.data(), text.size(), format, &local);
  return text.data();
}

struct Axis {
  Scale scale;
  int top = 0, height = 1;
  int Y(double celsius) const {
    const double share = (celsius - scale.low) / (scale.high - scale.low);
    return top + height - 1 - static_cast<int>(std::lround(share * (height - 1)));
  }
};

// Shows "--" when there is no reading or when a live board is absent. The source line and the
// live/absent line are drawn only if each fits above `height`.
void DrawValuePanel(Canvas& canvas, const PlotLayout& layout, int height, const History& history,
                    const PlotFrame& frame) {
  const int x = layout.value_x + 12;
  int y = layout.plot_y;
  canvas.SetColor(colors::kText);
  canvas.SetFont(FontSize::kLarge);
  const auto latest = history.LatestTemperature();
  const bool absent = frame.live && history.Absent();
  const std::string value =
      latest && !absent ? Printf("%.*f", board::ToCelsius(*latest), 2) : std::string("--");
  canvas.Text(x, y, value);
  y += canvas.TextHeight();
  canvas.SetFont(FontSize::kNormal);
  const int line = canvas.TextHeight() + 4;
  canvas.Text(x, y, "\xC2\xB0" "C");
  y += line * 2;

  canvas.Text(x, y, "Buttons");
  y += line;
  const auto buttons = history.LatestButtons();
  const int box = std::max(12, canvas.TextHeight());
  for (int k = 0; k < board::kButtonCount; ++k) {
    const int bx = x + k * (box + 6);
    // A false entry means the button is down: a down button gets a filled box with its number in
    // the background colour, the others an outlined box.
    const bool down = buttons && !absent && !(*buttons)[static_cast<std::size_t>(k)];
    canvas.SetColor(colors::kAxis);
    if (down) {
      canvas.FillRect(bx, y, box, box);
    } else {
      canvas.Line(bx, y, bx + box - 1, y);
      canvas.Line(bx, y + box - 1, bx + box - 1, y + box - 1);
      canvas.Line(bx, y, bx, y + box - 1);
      canvas.Line(bx + box - 1, y, bx + box - 1, y + box - 1);
    }
    canvas.SetColor(down ? colors::kBackground : colors::kText);
    const std::string number(1, static_cast<char>('1' + k));
    canvas.Text(bx + (box - canvas.TextWidth(number)) / 2, y + (box - canvas.TextHeight()) / 2,
                number);
  }
  y += box + line;

  canvas.SetColor(colors::kText);
  if (y + line <= height) canvas.Text(x, y, frame.source);
  y += line;
  // A recording that is not live shows an empty status, since `absent` needs frame.live.
  if (y + line <= height) canvas.Text(x, y, absent ? "absent" : frame.live ? "live" : "");
}

}  // namespace

// The value panel takes a quarter of the width, up to kValuePanelWidth, so a width of 800 gives
// value_x 610. The plot starts right of a "-2048.00"-wide label. Below the plot come the gap, the
// marks strip, and a line of text with 6 pixels on either side. The plot's width and height never
// drop below 1, however small the picture.
PlotLayout Layout(Canvas& canvas, int width, int height) {
  canvas.SetFont(FontSize::kNormal);
  const int text = canvas.TextHeight();
  PlotLayout layout;
  layout.value_width = std::min(kValuePanelWidth, std::max(0, width / 4));
  layout.value_x = width - layout.value_width;
  layout.plot_x = canvas.TextWidth("-2048.00") + 12;
  layout.plot_y = text / 2 + 8;
  layout.plot_width = std::max(1, layout.value_x - layout.plot_x - 8);
  layout.marks_height = board::kButtonCount * kMarkRowHeight;
  const int below = kMarksGap + layout.marks_height + 6 + text + 6;
  layout.plot_height = std::max(1, height - layout.plot_y - below);
  layout.marks_y = layout.plot_y + layout.plot_height + kMarksGap;
  return layout;
}

// First widens a range narrower than kLeastSpanCelsius about its middle. It then takes the first
// step of 1, 2, 2.5 or 5 times a power of ten (0.1 up to 10000) that splits the range into at most
// 8 parts, and rounds both ends outward to multiples of that step. For example, 20.3 to 24.9 spans
// 4.6: 0.5 gives 9.2 parts and 1 gives 4.6, so the step is 1 and the scale runs from 20 to 25.
Scale TemperatureScale(std::int16_t low, std::int16_t high) {
  double lo = board::ToCelsius(std::min(low, high));
  double hi = board::ToCelsius(std::max(low, high));
  if (hi - lo < kLeastSpanCelsius) {
    const double middle = (lo + hi) / 2;
    lo = middle - kLeastSpanCelsius / 2;
    hi = middle + kLeastSpanCelsius / 2;
  }
  // Between four and ten labelled lines.
  constexpr std::array<double, 4> kMantissas{1, 2, 2.5, 5};
  double step = 0.1;
  for (double power = 0.1; power <= 10'000; power *= 10) {
    bool found = false;
    for (double mantissa : kMantissas) {
      step = mantissa * power;
      if ((hi - lo) / step <= 8) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

void DrawPlot(Canvas& canvas, int width, int height, const History& history,
              const PlotFrame& frame) {
  const PlotLayout layout = Layout(canvas, width, height);
  canvas.SetColor(colors::kBackground);
  canvas.FillRect(0, 0, width, height);

  const std::int64_t from_ms = frame.from.time_since_epoch().count();
  // Holding span_ms at 1 or more keeps the column and tick arithmetic from dividing by zero.
  const std::int64_t span_ms = std::max<std::int64_t>(1, (frame.to - frame.from).count());
  const int columns_count = layout.plot_width;
  const auto columns = history.Columns(frame.from, frame.to, columns_count);
  // The column holding a time, on the edges History::Columns() uses: column i starts at
  // from + i * span / count, rounded down.
  const auto X = [&](std::int64_t ms) {
    const std::int64_t d = ms - from_ms;
    // Finds the column as floor(((d + 1) * count - 1) / span). With span 1000 ms over 100 columns,
    // d = 9 gives column 0 and d = 10 gives column 1, which starts at 1000 / 100 = 10.
    return layout.plot_x + static_cast<int>(FloorDiv((d + 1) * columns_count - 1, span_ms));
  };

  // The scale takes in what is visible, else the newest reading.
  std::optional<std::int16_t> low, high;
  // low and high are raw readings. The first column with a reading seeds both through value_or.
  for (const auto& column : columns) {
    if (!column.has_temperature) continue;
    low = std::min(low.value_or(column.low), column.low);
    high = std::max(high.value_or(column.high), column.high);
  }
  if (!low) {
    const auto latest = history.LatestTemperature();
    // With nothing visible and no reading at all, a fixed raw value centres the scale.
    low = high = latest.value_or(static_cast<std::int16_t>(21 * 16));
  }
  const Axis axis{TemperatureScale(*low, *high), layout.plot_y, layout.plot_height};

  // Where the board was away.
  canvas.SetColor(colors::kAbsent);
  // Each run of absent columns becomes one rectangle. `i = end + 1` skips the column that ended
  // the run, which is either present or past the end.
  for (int i = 0; i < columns_count;) {
    int end = i;
    while (end < columns_count && columns[static_cast<std::size_t>(end)].absent) ++end;
    if (end > i) canvas.FillRect(layout.plot_x + i, layout.plot_y, end - i, layout.plot_height);
    i = end + 1;
  }

  // Grid and labels: temperatures.
  canvas.SetFont(FontSize::kNormal);
  const int text_height = canvas.TextHeight();
  // Steps of 1 and up get whole numbers, a step of 0.5 one decimal, and finer steps two.
  const int decimals = axis.scale.step >= 1 ? 0 : axis.scale.step >= 0.5 ? 1 : 2;
  // `lines` counts intervals, so lines + 1 grid lines are drawn; lround absorbs floating error in
  // the quotient.
  const int lines = static_cast<int>(std::lround((axis.scale.high - axis.scale.low) / axis.scale.step));
  for (int i = 0; i <= lines; ++i) {
    const double celsius = axis.scale.low + i * axis.scale.step;
    const int y = axis.Y(celsius);
    canvas.SetColor(colors::kGrid);
    canvas.Line(layout.plot_x, y, layout.plot_x + layout.plot_width - 1, y);
    canvas.SetColor(colors::kText);
    const std::string label = Printf("%.*f", celsius, decimals);
    canvas.Text(layout.plot_x - 6 - canvas.TextWidth(label), y - text_height / 2, label);
  }
  canvas.Text(4, 2, "\xC2\xB0" "C");

  // Grid and labels: times, on round local times.
  const int label_width = canvas.TextWidth("00:00:00") + 24;
  // Takes the first step whose width in pixels, step * columns / span, reaches label_width;
  // otherwise the longest step stands. For 600000 ms over 600 columns and a label_width of 80,
  // 60000 gives 60 pixels and 120000 gives 120, so the ticks fall two minutes apart.
  std::int64_t step = kTimeSteps.back();
  for (std::int64_t candidate : kTimeSteps) {
    if (candidate * columns_count / span_ms >= label_width) {
      step = candidate;
      break;
    }
  }
  // The offset is taken once, at the right edge, and applied to every tick.
  const std::int64_t offset_ms =
      LocalOffsetSeconds(std::chrono::system_clock::to_time_t(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(frame.to))) *
      1000;
  const int labels_y = layout.marks_y + layout.marks_height + 6;
  // The first tick is the first local-time multiple of step strictly after from_ms. With an offset
  // and a step of 3600000 each, from_ms 37200000 gives floor(40800000 / 3600000) = 11, so the
  // first tick is 12 * 3600000 - 3600000 = 39600000.
  for (std::int64_t tick = (FloorDiv(from_ms + offset_ms, step) + 1) * step - offset_ms;
       tick < from_ms + span_ms; tick += step) {
    const int x = X(tick);
    canvas.SetColor(colors::kGrid);
    canvas.Line(x, layout.plot_y, x, layout.plot_y + layout.plot_height - 1);
    canvas.SetColor(colors::kText);
    const std::string label = TimeLabel(Time(Millis(tick)), step);
    const int w = canvas.TextWidth(label);
    // The label is drawn only if it fits wholly between the left edge and the value panel; the
    // grid line is drawn either way.
    if (x - w / 2 >= 0 && x + w / 2 < layout.value_x) canvas.Text(x - w / 2, labels_y, label);
  }

  // Axes.
  canvas.SetColor(colors::kAxis);
  const int bottom = layout.plot_y + layout.plot_height - 1;
  canvas.Line(layout.plot_x - 1, layout.plot_y, layout.plot_x - 1, bottom + 1);
  canvas.Line(layout.plot_x - 1, bottom + 1, layout.plot_x + layout.plot_width - 1, bottom + 1);

  // The line: each column from its lowest to its highest reading, and from one column's last
  // reading across to the next one's first, held level (a reading stands until the next).
  canvas.Clip(layout.plot_x, layout.plot_y, layout.plot_width, layout.plot_height);
  canvas.SetColor(colors::kLine);
  // Each stretch without an absence is one path, drawn twice, a pixel apart, for a line two
  // pixels wide.
  std::vector<Point> path;
  // Draws the path, then the same points moved one pixel right and down, and empties it. An empty
  // path draws nothing.
  const auto draw_path = [&canvas, &path] {
    if (path.empty()) return;
    canvas.Polyline(path);
    for (Point& point : path) ++point.x, ++point.y;
    canvas.Polyline(path);
    path.clear();
  };
  int previous = -1;  // the last column with a reading and no absence since, if any
  for (int i = 0; i < columns_count; ++i) {
    const Column& column = columns[static_cast<std::size_t>(i)];
    // An absence ends the current path before this column's own points, so the line is not joined
    // across the gap.
    if (column.absent) {
      draw_path();
      previous = -1;
    }
    if (!column.has_temperature) continue;
    const int x = layout.plot_x + i;
    // path.back() exists here, since `previous` is set only after a column has added its points
    // and is reset whenever the path is drawn.
    if (previous >= 0) {
      // Across to this column at the last reading's height, as a reading stands until the next.
      path.push_back({x, path.back().y});
    }
    // The order first, high, low, last makes the column a vertical stroke entered at its first
    // reading and left at its last. A point equal to the one before it is skipped.
    for (std::int16_t raw : {column.first, column.high, column.low, column.last}) {
      const Point point{x, axis.Y(board::ToCelsius(raw))};
      if (path.empty() || path.back().x != point.x || path.back().y != point.y) {
        path.push_back(point);
      }
    }
    // A column that is absent yet has readings is drawn as a short path of its own, joined to
    // neither side.
    previous = column.absent ? -1 : i;
    if (column.absent) draw_path();
  }
  // While the board is there, its newest reading stands until now.
  if (frame.live && !history.Absent() && previous >= 0) {
    path.push_back({layout.plot_x + layout.plot_width - 1, path.back().y});
  }
  draw_path();
  canvas.Unclip();

  // Button marks: one row per button, presses above releases within the row.
  for (int k = 0; k < board::kButtonCount; ++k) {
    const int row = layout.marks_y + k * kMarkRowHeight;
    canvas.SetColor(colors::kGrid);
    canvas.Line(layout.plot_x, row + kMarkRowHeight - 1, layout.plot_x + layout.plot_width - 1,
                row + kMarkRowHeight - 1);
  }
  for (int i = 0; i < columns_count; ++i) {
    const Column& column = columns[static_cast<std::size_t>(i)];
    if ((column.presses | column.releases) == 0) continue;
    for (int k = 0; k < board::kButtonCount; ++k) {
      const int row = layout.marks_y + k * kMarkRowHeight;
      // Each mark is 3 pixels wide and starts one pixel left of its column, so it is centred on
      // the column, but it never starts left of the plot. Bit k is button k. Its press fills the
      // row's top three pixels, its release pixels 4 to 6, and the grid line sits on pixel 7.
      const int x = std::max(layout.plot_x, layout.plot_x + i - 1);
      if (column.presses & (1u << k)) {
        canvas.SetColor(colors::kPress);
        canvas.FillRect(x, row, 3, 3);
      }
      if (column.releases & (1u << k)) {
        canvas.SetColor(colors::kRelease);
        canvas.FillRect(x, row + 4, 3, 3);
      }
    }
  }
  canvas.SetColor(colors::kText);
  const std::string buttons = "1-6";
  canvas.Text(layout.plot_x - 6 - canvas.TextWidth(buttons),
              layout.marks_y + (layout.marks_height - text_height) / 2, buttons);

  // The note depends on the whole history's count of readings, not on what is visible.
  if (history.Readings() == 0) {
    const std::string waiting = frame.live ? "Waiting for readings" : "No readings";
    canvas.SetColor(colors::kText);
    canvas.Text(layout.plot_x + (layout.plot_width - canvas.TextWidth(waiting)) / 2,
                layout.plot_y + layout.plot_height / 2 - text_height / 2, waiting);
  }

  DrawValuePanel(canvas, layout, height, history, frame);
}

}  // namespace trend
