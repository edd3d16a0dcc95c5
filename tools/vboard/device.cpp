/*
 * Builds the demo board's two input reports and converts bytes to and from the hex text the
 * control commands use.
 */
#include "tools/vboard/device.hpp"

#include <cctype>
#include <cstdio>

namespace vboard {

Bytes TemperatureReport(std::int32_t raw) {
  // The low 16 bits go low byte first: raw 400 (0x0190) gives 01 90 01, and raw -16 gives 01 f0
  // ff.
  const auto bits = static_cast<std::uint16_t>(raw);
  return {0x01, static_cast<std::uint8_t>(bits & 0xFF), static_cast<std::uint8_t>(bits >> 8)};
}

Bytes ButtonReport(std::uint8_t button_bits) { return {0x02, button_bits, 0x00}; }

std::string ToHex(const Bytes& bytes) {
  std::string text;
  char pair[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    if (!text.empty()) text += ' ';
    text += pair;
  }
  return text;
}

bool ParseHex(const std::string& text, Bytes& out) {
  out.clear();
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == ',' || c == '\t') {
      ++i;
      continue;
    }
    // Each byte needs two digits: "123" fails at its last digit, while "0x01,0x02" gives 01 02.
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    if (i + 1 >= text.size()) return false;
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace vboard
