// The FLTK side of forms: a form's window with a widget for each of its controls.
#pragma once

#include <FL/Enumerations.H>

#include <memory>
#include <string>
#include <string_view>

#include "platform/forms/backend.hpp"
#include "platform/forms/form.hpp"

namespace forms::fltk {

std::string Latin1ToUtf8(std::string_view latin1);
Fl_Color FlColor(TColor color);
// The FLTK face of a font; its size is the font's Height in pixels.
Fl_Font FlFont(const TFont& font);

// The window of `form`, with every control of the form that FLTK can show.
std::unique_ptr<FormPeer> MakeFormWindow(TForm& form);

}  // namespace forms::fltk
