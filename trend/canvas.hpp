// What the plot draws with. Each window layer serves it with its own drawing calls, on screen and
// into an off-screen picture for PNG files; a test records the calls.
//
// Coordinates are pixels from the top left of the drawn area. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trend {

struct Point {
  int x = 0, y = 0;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

enum class FontSize { kNormal, kLarge };

class Canvas {
 public:
  virtual ~Canvas() = default;

  virtual void SetColor(Rgb color) = 0;
  virtual void FillRect(int x, int y, int width, int height) = 0;
  // A one-pixel line, both end points included.
  virtual void Line(int x0, int y0, int x1, int y1) = 0;
  // One-pixel lines joining the points in turn. A window system that draws a path in one
  // request does so: the plot's line is one path, not thousands of segments.
  virtual void Polyline(std::span<const Point> points) {
    for (std::size_t i = 1; i < points.size(); ++i) {
      Line(points[i - 1].x, points[i - 1].y, points[i].x, points[i].y);
    }
    if (points.size() == 1) Line(points[0].x, points[0].y, points[0].x, points[0].y);
  }

  virtual void SetFont(FontSize size) = 0;
  virtual int TextWidth(std::string_view text) = 0;
  virtual int TextHeight() = 0;  // ascent plus descent of the current font
  // `text` with the top of its line box at `top`.
  virtual void Text(int x, int top, std::string_view text) = 0;

  // Drawing outside the rectangle is dropped until Unclip().
  virtual void Clip(int x, int y, int width, int height) = 0;
  virtual void Unclip() = 0;
};

}  // namespace trend
