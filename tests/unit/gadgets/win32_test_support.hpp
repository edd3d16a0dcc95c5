// Helpers for the tests of the Win32 toolkit and of the programs built on it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/gadgets/gadgets.hpp"

namespace gadgets::testing {

// Posts a close request behind whatever is queued for `window` and returns the events raised
// before it, so that everything posted earlier has been handled.
inline std::vector<Event> EventsUntilClose(Toolkit& toolkit, HWND window) {
  ::PostMessageA(window, WM_CLOSE, 0, 0);
  std::vector<Event> events;
  for (Event event = toolkit.WaitWindowEvent(); event.type != EventType::kCloseWindow;
       event = toolkit.WaitWindowEvent()) {
    events.push_back(event);
  }
  return events;
}

// A colour that no icon uses, to show through the transparent pixels.
inline constexpr COLORREF kBackdrop = RGB(0xFF, 0x00, 0xFE);

// The pixels an icon draws over `backdrop`, row by row from the top, as 0x00BBGGRR.
inline std::vector<std::uint32_t> IconPixelsOver(HICON icon, COLORREF backdrop) {
  constexpr int kSize = Icon::kSize;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kSize;
  info.bmiHeader.biHeight = -kSize;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = ::CreateCompatibleDC(nullptr);
  HBITMAP bitmap = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  std::vector<std::uint32_t> pixels;
  if (bitmap) {
    HGDIOBJ old = ::SelectObject(dc, bitmap);
    HBRUSH fill = ::CreateSolidBrush(backdrop);
    RECT all{0, 0, kSize, kSize};
    ::FillRect(dc, &all, fill);
    ::DeleteObject(fill);
    ::DrawIconEx(dc, 0, 0, icon, kSize, kSize, 0, nullptr, DI_NORMAL);
    ::GdiFlush();
    const auto* dib = static_cast<const std::uint32_t*>(bits);
    for (int i = 0; i < kSize * kSize; ++i) {
      const std::uint32_t rgb = dib[i] & 0xFFFFFF;  // 0x00RRGGBB
      pixels.push_back(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | (rgb >> 16));
    }
    ::SelectObject(dc, old);
    ::DeleteObject(bitmap);
  }
  ::DeleteDC(dc);
  return pixels;
}

// What IconPixelsOver() gives for an icon made from `icon` over kBackdrop.
inline std::vector<std::uint32_t> ExpectedPixels(const Icon& icon) {
  std::vector<std::uint32_t> pixels;
  for (std::string_view row : icon.rows) {
    for (char pixel : row) {
      pixels.push_back(pixel == ' '   ? kBackdrop
                       : pixel <= '9' ? icon.palette[pixel - '0']
                                      : icon.palette[pixel - 'a' + 10]);
    }
  }
  return pixels;
}

}  // namespace gadgets::testing
