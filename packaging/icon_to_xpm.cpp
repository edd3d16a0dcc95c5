// Writes a program's window icon (the 16-colour table the program is built with) as an XPM file
// for its desktop entry, so that the desktop shows the same picture as the window.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "pyrola/resources/icon.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: icon_to_xpm NAME OUTPUT.xpm\n";
    return 2;
  }
  const gadgets::Icon& icon = pyrola::kIcon;
  if (!gadgets::IsValidIcon(icon)) {
    std::cerr << "icon_to_xpm: the icon is malformed\n";
    return 1;
  }
  std::ofstream out(argv[2]);
  out << "/* XPM */\nstatic const char* const " << argv[1] << "_xpm[] = {\n\""
      << gadgets::Icon::kSize << " " << gadgets::Icon::kSize << " 17 1\",\n\"  c None\",\n";
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t c = icon.palette[i];  // 0x00BBGGRR
    char line[32];
    std::snprintf(line, sizeof line, "\"%x c #%02X%02X%02X\",\n", i, c & 0xFF, (c >> 8) & 0xFF,
                  (c >> 16) & 0xFF);
    out << line;
  }
  for (int row = 0; row < gadgets::Icon::kSize; ++row) {
    out << "\"" << icon.rows[row] << "\"" << (row + 1 < gadgets::Icon::kSize ? ",\n" : "\n");
  }
  out << "};\n";
  return out.flush() ? 0 : 1;
}
