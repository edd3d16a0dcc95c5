/*
 * Turns boards, reports and button states into the text lines and JSON objects that boardctl
 * prints. Text forms separate fields with two spaces and show "-" for an empty port or serial.
 * JSON forms start each object with "format_version" and pass board strings through JsonString.
 * Report lines rely on the protocol helpers for time, kind, Celsius and raw bytes, and add either
 * the temperature or the buttons, whichever the report carries.
 */
#include "boardctl/format.hpp"

#include <cstdio>

namespace boardctl {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

std::string DeviceVersion(std::uint16_t version) {
  char text[16];
  // The high byte is printed in hex without padding and the low byte as two hex digits, so 0x0100
  // gives "1.00" and 0x0213 gives "2.13".
  std::snprintf(text, sizeof text, "%x.%02x", version >> 8, version & 0xFF);
  return text;
}

std::string BoardText(const boards::Board& board) {
  std::string line = board.path + "  port " + (board.port.empty() ? "-" : board.port) +
                     "  serial " + (board.serial.empty() ? "-" : board.serial) + "  version " +
                     DeviceVersion(board.version) + "  " + boards::AccessName(board.access);
  if (board.access != boards::Access::kReady) line += " (" + board.reason + ")";
  return line;
}

std::string BoardJson(const boards::Board& board) {
  std::string json = "{\"format_version\":" + std::to_string(kFormatVersion) +
                     ",\"path\":" + JsonString(board.path) + ",\"port\":" +
                     JsonString(board.port) + ",\"serial\":" + JsonString(board.serial) +
                     ",\"version\":" + JsonString(DeviceVersion(board.version)) +
                     ",\"state\":" + JsonString(boards::AccessName(board.access));
  if (board.access != boards::Access::kReady) json += ",\"reason\":" + JsonString(board.reason);
  return json;
}

std::string ButtonsText(const board::ButtonStates& up) {
  std::string text;
  for (int k = 0; k < board::kButtonCount; ++k) {
    if (k > 0) text += "  ";
    // Buttons are numbered from 1 in the text, so index 0 prints as "1 up" or "1 down".
    text += std::to_string(k + 1) + (up[k] ? " up" : " down");
  }
  return text;
}

std::string ButtonsJson(const board::ButtonStates& up) {
  std::string json = "[";
  for (int k = 0; k < board::kButtonCount; ++k) {
    if (k > 0) json += ',';
    json += up[k] ? "\"up\"" : "\"down\"";
  }
  return json + ']';
}

namespace {
// Only the low four bits are kept, so RawHex can shift right and take one nibble at a time; 0x1a2b
// gives "0x1a2b".
char Hex(unsigned v) { return "0123456789abcdef"[v & 0xF]; }
std::string RawHex(std::uint16_t bits) {
  return std::string("0x") + Hex(bits >> 12) + Hex(bits >> 8) + Hex(bits >> 4) + Hex(bits);
}
}  // namespace

std::string ReportText(const board::LoggedReport& report) {
  std::string line = board::FormatTime(report.time) + "  ";
  line += board::KindName(report.kind);
  // A temperature takes precedence and the buttons are shown only when there is none. Celsius() is
  // dereferenced here, so it must hold a value whenever temperature is set.
  if (report.temperature) {
    line += "  " + board::FormatCelsius(*report.Celsius()) + " \xC2\xB0" "C  raw " +
            RawHex(report.temperature->AsUnsigned());
  } else if (report.buttons_up) {
    line += "  " + ButtonsText(*report.buttons_up);
  }
  return line + "  [" + board::FormatBytes(report.bytes) + "]";
}

std::string ReportJson(const board::LoggedReport& report) {
  std::string json = "{\"format_version\":" + std::to_string(kFormatVersion) +
                     ",\"time\":\"" + board::FormatTime(report.time) + "\",\"kind\":\"" +
                     std::string(board::KindName(report.kind)) + '"';
  if (report.temperature) {
    json += ",\"celsius\":" + board::FormatCelsius(*report.Celsius()) +
            ",\"raw\":" + std::to_string(report.temperature->AsUnsigned());
  } else if (report.buttons_up) {
    json += ",\"buttons\":" + ButtonsJson(*report.buttons_up);
  }
  return json + ",\"bytes\":\"" + board::FormatBytes(report.bytes) + "\"}";
}

}  // namespace boardctl
