// Text between the program (UTF-8) and the system's wide calls (UTF-16).
#pragma once

#include <string>
#include <string_view>

namespace trend::win32 {

// Invalid sequences become U+FFFD, as the system converts them.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace trend::win32
