// trend::Canvas over a GDI device context, and the off-screen bitmaps the window draws into: its
// back buffer on screen and the picture a PNG file is made from.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "trend/canvas.hpp"

namespace trend::win32 {

// The plot's two fonts, made once for the window's life: Arial of 13 px, and of 40 px bold for
// the newest reading.
class GdiFonts {
 public:
  GdiFonts();
  ~GdiFonts();
  GdiFonts(const GdiFonts&) = delete;
  GdiFonts& operator=(const GdiFonts&) = delete;

  HFONT Get(FontSize size) const { return size == FontSize::kLarge ? large_ : normal_; }

 private:
  HFONT normal_;
  HFONT large_;
};

// A top-down 32-bit DIB section selected into a memory DC of its own.
class Bitmap {
 public:
  // ok() is false when the system refused one of this size (or the size is not positive).
  Bitmap(int width, int height);
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  bool ok() const { return bits_ != nullptr; }
  HDC dc() const { return dc_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The pixels as rows of red, green and blue bytes, top row first.
  std::vector<std::uint8_t> Rgb() const;

 private:
  int width_, height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ replaced_ = nullptr;
  const std::uint32_t* bits_ = nullptr;
};

// Draws on `dc` with its own pen, brush, font and clipping, and gives the DC back as it found it.
class GdiCanvas final : public Canvas {
 public:
  GdiCanvas(HDC dc, const GdiFonts& fonts);
  ~GdiCanvas() override;
  GdiCanvas(const GdiCanvas&) = delete;
  GdiCanvas& operator=(const GdiCanvas&) = delete;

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

 private:
  HDC dc_;
  const GdiFonts& fonts_;
  int saved_;  // SaveDC's number, for RestoreDC
  COLORREF color_ = RGB(0, 0, 0);
};

}  // namespace trend::win32
