// The toolkit's texts are single-byte Latin-1; FLTK draws UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace gadgets::fltk {

std::string Latin1ToUtf8(std::string_view latin1);
// Characters beyond Latin-1, and bytes that are not well-formed UTF-8, become '?'.
std::string Utf8ToLatin1(std::string_view utf8);

}  // namespace gadgets::fltk
