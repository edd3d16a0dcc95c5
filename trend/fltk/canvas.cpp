/*
 * Carries out the Canvas calls with FLTK's global drawing functions, shifting each coordinate by
 * the origin given at construction so that callers draw in their own pixels. Drawing goes to
 * whatever surface FLTK draws to at the time. At most one clip of its own is pushed, tracked by
 * clipped_; Unclip, the next Clip and the destructor pop it, which keeps FLTK's clip stack
 * balanced.
 */
#include "trend/fltk/canvas.hpp"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

namespace trend::fltk {

FltkCanvas::FltkCanvas(int origin_x, int origin_y) : origin_x_(origin_x), origin_y_(origin_y) {
  // A font is set at once so that TextWidth and TextHeight measure a known font before any
  // SetFont.
  SetFont(FontSize::kNormal);
}

FltkCanvas::~FltkCanvas() { Unclip(); }

void FltkCanvas::SetColor(Rgb color) { fl_color(color.r, color.g, color.b); }

void FltkCanvas::FillRect(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  fl_rectf(origin_x_ + x, origin_y_ + y, width, height);
}

void FltkCanvas::Line(int x0, int y0, int x1, int y1) {
  // X draws nothing for a line of no length; the canvas promises its end points.
  if (x0 == x1 && y0 == y1) {
    fl_point(origin_x_ + x0, origin_y_ + y0);
    return;
  }
  fl_line(origin_x_ + x0, origin_y_ + y0, origin_x_ + x1, origin_y_ + y1);
}

void FltkCanvas::Polyline(std::span<const Point> points) {
  if (points.size() < 2) {
    if (!points.empty()) Line(points[0].x, points[0].y, points[0].x, points[0].y);
    return;
  }
  // One request to the display for the whole path.
  fl_begin_line();
  for (const Point& point : points) fl_vertex(origin_x_ + point.x, origin_y_ + point.y);
  fl_end_line();
}

void FltkCanvas::SetFont(FontSize size) {
  if (size == FontSize::kLarge) {
    fl_font(FL_HELVETICA_BOLD, kLargePixels);
  } else {
    fl_font(FL_HELVETICA, kNormalPixels);
  }
}

int FltkCanvas::TextWidth(std::string_view text) {
  // fl_width is fractional; adding 0.5 rounds to the nearest pixel, so 12.6 becomes 13.
  return static_cast<int>(fl_width(text.data(), static_cast<int>(text.size())) + 0.5);
}

int FltkCanvas::TextHeight() { return fl_height(); }

// The baseline is the top plus the line height minus the descent, that is, the top plus the
// ascent.
void FltkCanvas::Text(int x, int top, std::string_view text) {
  // FLTK places text by its baseline.
  fl_draw(text.data(), static_cast<int>(text.size()), origin_x_ + x,
          origin_y_ + top + fl_height() - fl_descent());
}

void FltkCanvas::Clip(int x, int y, int width, int height) {
  Unclip();
  fl_push_clip(origin_x_ + x, origin_y_ + y, width, height);
  clipped_ = true;
}

void FltkCanvas::Unclip() {
  if (!clipped_) return;
  fl_pop_clip();
  clipped_ = false;
}

}  // namespace trend::fltk
