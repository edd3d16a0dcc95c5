// trend::Canvas over FLTK's drawing calls, on screen or into an off-screen buffer: whatever
// surface FLTK draws to while the canvas is used.
#pragma once

#include "trend/canvas.hpp"

namespace trend::fltk {

class FltkCanvas : public Canvas {
 public:
  // The canvas's (0, 0) is FLTK's (origin_x, origin_y): a widget's corner in its window.
  FltkCanvas(int origin_x, int origin_y);
  ~FltkCanvas() override;  // drops a clip still in force
  FltkCanvas(const FltkCanvas&) = delete;
  FltkCanvas& operator=(const FltkCanvas&) = delete;

  void SetColor(Rgb color) override;
  void FillRect(int x, int y, int width, int height) override;
  void Line(int x0, int y0, int x1, int y1) override;
  void Polyline(std::span<const Point> points) override;

  void SetFont(FontSize size) override;
  int TextWidth(std::string_view text) override;
  int TextHeight() override;
  void Text(int x, int top, std::string_view text) override;

  void Clip(int x, int y, int width, int height) override;
  void Unclip() override;

  static constexpr int kNormalPixels = 13;
  static constexpr int kLargePixels = 40;

 private:
  int origin_x_;
  int origin_y_;
  bool clipped_ = false;
};

}  // namespace trend::fltk
