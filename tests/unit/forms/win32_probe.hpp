// Looks at a form's windows from outside, through the system's own queries, as a user's tools
// would: classes, texts, rectangles, fonts, colours and painted pixels.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/forms/application.hpp"
#include "platform/forms/win32/win32_window.hpp"
#include "tests/unit/forms/pump.hpp"

namespace forms::testing {

// Top-level windows of a thread by their class.
struct ThreadWindowQuery {
  const char* window_class;
  bool visible_only;
  HWND found;
};

inline BOOL CALLBACK MatchThreadWindow(HWND window, LPARAM query_address) {
  auto& query = *reinterpret_cast<ThreadWindowQuery*>(query_address);
  char name[64] = {};
  GetClassNameA(window, name, sizeof name);
  if (std::string_view(name) != query.window_class) return TRUE;
  if (query.visible_only && !IsWindowVisible(window)) return TRUE;
  query.found = window;
  return FALSE;
}

// The first top-level window of `thread` with this class (and visible, if asked), or null.
inline HWND ThreadWindow(DWORD thread, const char* window_class, bool visible_only = false) {
  ThreadWindowQuery query{window_class, visible_only, nullptr};
  EnumThreadWindows(thread, MatchThreadWindow, reinterpret_cast<LPARAM>(&query));
  return query.found;
}

// The form window of the calling thread, or null. Other test programs may show theirs meanwhile.
inline HWND FormWindow() { return ThreadWindow(GetCurrentThreadId(), win32::kFormWindowClass); }

inline std::string TextOf(HWND window) {
  char text[256] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

// The child of `parent` (not a grandchild) with this class and text; the `skip`th of several.
inline HWND Child(HWND parent, const char* window_class, const char* text, int skip = 0) {
  HWND child = nullptr;
  for (int i = 0; i <= skip; ++i) {
    child = FindWindowExA(parent, child, window_class, text);
    if (!child) return nullptr;
  }
  return child;
}

// A child's window rectangle in its parent's client coordinates.
inline RECT PlaceOf(HWND child) {
  RECT rect;
  GetWindowRect(child, &rect);
  MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

inline RECT ClientRectOf(HWND window) {
  RECT rect;
  GetClientRect(window, &rect);
  return rect;
}

// The font a control was given with WM_SETFONT.
inline LOGFONTA FontOf(HWND window) {
  LOGFONTA font{};
  auto handle = reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0));
  if (handle) GetObjectA(handle, sizeof font, &font);
  return font;
}

// What a control's parent answers when the control asks for its colours on a DC.
struct ColourAnswer {
  COLORREF text;
  COLORREF background;
  COLORREF brush;  // the colour of the brush returned
};

inline ColourAnswer ColoursOf(HWND control) {
  HDC dc = CreateCompatibleDC(nullptr);
  SetTextColor(dc, RGB(1, 2, 3));
  SetBkColor(dc, RGB(4, 5, 6));
  auto brush = reinterpret_cast<HBRUSH>(SendMessageA(GetParent(control), WM_CTLCOLORSTATIC,
                                                     reinterpret_cast<WPARAM>(dc),
                                                     reinterpret_cast<LPARAM>(control)));
  LOGBRUSH brush_info{};
  if (brush) GetObjectA(brush, sizeof brush_info, &brush_info);
  const ColourAnswer answer{GetTextColor(dc), GetBkColor(dc),
                            brush ? brush_info.lbColor : CLR_INVALID};
  DeleteDC(dc);
  return answer;
}

// The colour of a client-area pixel as it was painted, children included.
inline COLORREF PixelAt(HWND window, int x, int y) {
  HDC dc = GetDCEx(window, nullptr, DCX_CACHE);
  const COLORREF colour = GetPixel(dc, x, y);
  ReleaseDC(window, dc);
  return colour;
}

// The colours of a rectangle of a window's client area as painted, children included, row by row.
inline std::vector<COLORREF> PixelsIn(HWND window, const RECT& rect) {
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  HDC dc = GetDCEx(window, nullptr, DCX_CACHE);
  HDC copy = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, width, height);
  HGDIOBJ old_bitmap = SelectObject(copy, bitmap);
  BitBlt(copy, 0, 0, width, height, dc, rect.left, rect.top, SRCCOPY);
  SelectObject(copy, old_bitmap);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<DWORD> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  GetDIBits(copy, bitmap, 0, static_cast<UINT>(height), rgb.data(), &info, DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(copy);
  ReleaseDC(window, dc);
  std::vector<COLORREF> colours;
  colours.reserve(rgb.size());
  for (DWORD pixel : rgb) colours.push_back(RGB(pixel >> 16 & 0xFF, pixel >> 8 & 0xFF, pixel & 0xFF));
  return colours;
}

}  // namespace forms::testing
