// A canvas that draws into pixels, so that tests look at the plot as a window would show it.
// Texts take a fixed box per character and leave no pixels: tests find the plot by its colours.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "trend/canvas.hpp"

namespace trend::testing {

class PixelCanvas final : public Canvas {
 public:
  PixelCanvas(int width, int height)
      : width_(width), height_(height), pixels_(static_cast<std::size_t>(width * height)) {
    Unclip();
  }

  void SetColor(Rgb color) override { color_ = color; }
  void FillRect(int x, int y, int width, int height) override {
    for (int row = y; row < y + height; ++row) {
      for (int column = x; column < x + width; ++column) Put(column, row);
    }
  }
  void Line(int x0, int y0, int x1, int y1) override {
    // Bresenham: every pixel between the end points, both included.
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int error = dx + dy;
    for (;;) {
      Put(x0, y0);
      if (x0 == x1 && y0 == y1) return;
      const int twice = 2 * error;
      if (twice >= dy) { error += dy; x0 += sx; }
      if (twice <= dx) { error += dx; y0 += sy; }
    }
  }
  void SetFont(FontSize size) override { large_ = size == FontSize::kLarge; }
  int TextWidth(std::string_view text) override {
    return static_cast<int>(text.size()) * (large_ ? 22 : 7);
  }
  int TextHeight() override { return large_ ? 40 : 14; }
  void Text(int, int, std::string_view text) override { texts_.emplace_back(text); }
  void Clip(int x, int y, int width, int height) override {
    clip_ = {x, y, x + width, y + height};
  }
  void Unclip() override { clip_ = {0, 0, width_, height_}; }

  Rgb At(int x, int y) const { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<std::string>& texts() const { return texts_; }

  // The topmost row of `color` in column x within [top, bottom), or -1.
  int TopmostIn(int x, Rgb color, int top, int bottom) const {
    for (int y = top; y < bottom; ++y) {
      if (At(x, y) == color) return y;
    }
    return -1;
  }
  int Count(Rgb color, int left, int top, int right, int bottom) const {
    int count = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) count += At(x, y) == color;
    }
    return count;
  }

 private:
  void Put(int x, int y) {
    if (x < clip_[0] || y < clip_[1] || x >= clip_[2] || y >= clip_[3]) return;
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    pixels_[static_cast<std::size_t>(y * width_ + x)] = color_;
  }

  int width_, height_;
  std::vector<Rgb> pixels_;
  Rgb color_;
  bool large_ = false;
  std::array<int, 4> clip_{};
  std::vector<std::string> texts_;
};

}  // namespace trend::testing
