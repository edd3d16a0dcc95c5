/*
 * Carries out the Canvas calls on a Windows GDI device context, and provides the two fonts and an
 * off-screen 32-bit DIB to draw into. GdiCanvas saves the DC's state when built and restores it
 * when destroyed. It selects the stock DC pen and brush so that a single SetColor changes pen,
 * brush and text colour together. Bitmap owns a memory DC with its DIB selected and reads what was
 * drawn back as RGB bytes, top row first.
 */
#include "trend/win32/gdi_canvas.hpp"

#include <algorithm>
#include <vector>

#include "trend/win32/utf.hpp"

namespace trend::win32 {
namespace {

HFONT MakeFont(int pixels, int weight) {
  // A negative height asks for the character height (the em), not the cell's.
  return ::CreateFontW(-pixels, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, L"Arial");
}

}  // namespace

// The normal font is 13 pixels in normal weight; the large font is 40 pixels in bold.
GdiFonts::GdiFonts() : normal_(MakeFont(13, FW_NORMAL)), large_(MakeFont(40, FW_BOLD)) {}

GdiFonts::~GdiFonts() {
  if (normal_) ::DeleteObject(normal_);
  if (large_) ::DeleteObject(large_);
}

// A zero or negative size creates nothing. A failure part way leaves the later handles null, and
// the destructor releases only what exists.
Bitmap::Bitmap(int width, int height) : width_(width), height_(height) {
  if (width <= 0 || height <= 0) return;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  dc_ = ::CreateCompatibleDC(nullptr);
  if (!dc_) return;
  bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap_) return;
  // The DC's previous bitmap is kept so that the destructor can select it back before deleting
  // ours, since GDI does not delete a bitmap still selected into a DC.
  replaced_ = ::SelectObject(dc_, bitmap_);
  bits_ = static_cast<const std::uint32_t*>(bits);
}

Bitmap::~Bitmap() {
  if (replaced_) ::SelectObject(dc_, replaced_);
  if (bitmap_) ::DeleteObject(bitmap_);
  if (dc_) ::DeleteDC(dc_);
}

std::vector<std::uint8_t> Bitmap::Rgb() const {
  std::vector<std::uint8_t> rgb;
  if (!ok()) return rgb;
  ::GdiFlush();  // the DIB's memory holds all that was drawn
  const std::size_t count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  rgb.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t pixel = bits_[i];  // 0x00RRGGBB
    // The DIB's unused top byte is dropped, leaving three bytes per pixel.
    rgb.push_back(static_cast<std::uint8_t>(pixel >> 16));
    rgb.push_back(static_cast<std::uint8_t>(pixel >> 8));
    rgb.push_back(static_cast<std::uint8_t>(pixel));
  }
  return rgb;
}

GdiCanvas::GdiCanvas(HDC dc, const GdiFonts& fonts)
    : dc_(dc), fonts_(fonts), saved_(::SaveDC(dc)) {
  ::SelectObject(dc_, ::GetStockObject(DC_PEN));
  ::SelectObject(dc_, ::GetStockObject(DC_BRUSH));
  ::SelectObject(dc_, fonts_.Get(FontSize::kNormal));
  ::SetBkMode(dc_, TRANSPARENT);
  ::SetTextAlign(dc_, TA_LEFT | TA_TOP | TA_NOUPDATECP);
  ::SelectClipRgn(dc_, nullptr);
  SetColor({});
}

GdiCanvas::~GdiCanvas() { ::RestoreDC(dc_, saved_); }

void GdiCanvas::SetColor(Rgb color) {
  color_ = RGB(color.r, color.g, color.b);
  ::SetDCPenColor(dc_, color_);
  ::SetDCBrushColor(dc_, color_);
  ::SetTextColor(dc_, color_);
}

// RECT's right and bottom edges are exclusive, so x + width covers exactly `width` pixels.
void GdiCanvas::FillRect(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const RECT rect{x, y, x + width, y + height};
  ::FillRect(dc_, &rect, static_cast<HBRUSH>(::GetStockObject(DC_BRUSH)));
}

void GdiCanvas::Line(int x0, int y0, int x1, int y1) {
  // The system's lines leave out their last point.
  ::MoveToEx(dc_, x0, y0, nullptr);
  ::LineTo(dc_, x1, y1);
  ::SetPixelV(dc_, x1, y1, color_);
}

void GdiCanvas::Polyline(std::span<const Point> points) {
  if (points.empty()) return;
  std::vector<POINT> path;
  path.reserve(points.size());
  for (const Point& point : points) path.push_back({point.x, point.y});
  // One call for the whole path, which like a line leaves out its last point.
  ::Polyline(dc_, path.data(), static_cast<int>(path.size()));
  ::SetPixelV(dc_, path.back().x, path.back().y, color_);
}

void GdiCanvas::SetFont(FontSize size) { ::SelectObject(dc_, fonts_.Get(size)); }

int GdiCanvas::TextWidth(std::string_view text) {
  // Text is converted to UTF-16 for the wide GDI calls. An empty result, or a failed measurement,
  // gives a width of 0.
  const std::wstring wide = Widen(text);
  SIZE size{};
  if (wide.empty() ||
      !::GetTextExtentPoint32W(dc_, wide.c_str(), static_cast<int>(wide.size()), &size)) {
    return 0;
  }
  return size.cx;
}

int GdiCanvas::TextHeight() {
  TEXTMETRICW metrics{};
  // tmHeight belongs to the font selected now, so the result changes with SetFont.
  return ::GetTextMetricsW(dc_, &metrics) ? metrics.tmHeight : 0;
}

void GdiCanvas::Text(int x, int top, std::string_view text) {
  const std::wstring wide = Widen(text);
  if (!wide.empty()) ::TextOutW(dc_, x, top, wide.c_str(), static_cast<int>(wide.size()));
}

void GdiCanvas::Clip(int x, int y, int width, int height) {
  // Negative sizes become an empty region rather than an inverted one.
  HRGN region = ::CreateRectRgn(x, y, x + std::max(width, 0), y + std::max(height, 0));
  ::SelectClipRgn(dc_, region);  // copies the region
  ::DeleteObject(region);
}

// Selecting a null region removes the clip entirely.
void GdiCanvas::Unclip() { ::SelectClipRgn(dc_, nullptr); }

}  // namespace trend::win32
