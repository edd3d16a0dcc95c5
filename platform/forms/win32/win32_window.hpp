// The Win32 side of forms: a form's window with a child window for each of its controls, drawn
// with the GDI objects of the backend.
#pragma once

#include <windows.h>
// The backend's CreateWindow is its own member, not the Win32 macro of that name.
#undef CreateWindow

#include <memory>
#include <utility>
#include <vector>

#include "platform/forms/backend.hpp"
#include "platform/forms/form.hpp"

namespace forms::win32 {

// The class name of every form's window.
inline constexpr char kFormWindowClass[] = "FormWindow";

COLORREF ColorRef(TColor color);

// Fonts and brushes, made on first use and kept until the cache goes; the windows that select
// them must be gone by then. UI thread only.
class GdiCache {
 public:
  GdiCache() = default;
  ~GdiCache();
  GdiCache(const GdiCache&) = delete;
  GdiCache& operator=(const GdiCache&) = delete;

  HFONT Font(const TFont& font);
  HBRUSH Brush(TColor color);

 private:
  std::vector<std::pair<TFont, HFONT>> fonts_;
  std::vector<std::pair<TColor, HBRUSH>> brushes_;
};

// The window of `form` with a child window for every control on it. Null when Windows refuses
// to make it.
std::unique_ptr<FormPeer> MakeFormWindow(TForm& form, GdiCache& gdi);

}  // namespace forms::win32
