/*
 * Turns one command line into calls on the Board. Words splits the line, and Execute picks the
 * verb by its first word and its exact word count, checking numbers with ParseNumber and handing
 * plug options to PlugCommand, which starts from DeviceConfig's defaults. Data lines go into out,
 * and the returned text, empty on success, comes either from Board or from a usage check here.
 */
#include "tools/vboard/commands.hpp"

#include <charconv>
#include <cstdio>

namespace vboard {
namespace {

// Splits at blanks; "double quotes" keep blanks inside one word.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // The quote itself sets any, so `a "" b` gives three words with an empty middle one, and ab"c d"
  // gives the one word abc d. \r counts as a blank, so CRLF lines parse like LF lines.
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// A decimal or 0x-hex integer within [low, high].
bool ParseNumber(const std::string& text, long low, long high, long& value) {
  // The sign comes off first, so from_chars sees only digits. "0x1F" gives 31 and "-0x10" gives
  // -16. A bare "0x" stays base 10 and fails at the x. value is written before the range check, so
  // it may change even when false comes back.
  std::string digits = text;
  bool negative = false;
  if (!digits.empty() && digits[0] == '-') {
    negative = true;
    digits.erase(0, 1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.erase(0, 2);
  }
  long magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
  value = negative ? -magnitude : magnitude;
  return value >= low && value <= high;
}

// Zero-padded lowercase: 1 gives 0001, 0xEF22 gives ef22.
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// With default config a line looks like "board plugged hidraw0 vid=aaaa pid=ef22 version=0100
// bus=usb outputs=0". opens= appears only when plugged and a count is known, and any bus other
// than kBusUsb prints as virtual.
std::string Describe(const DeviceStatus& s) {
  std::string line = s.config.name + (s.plugged ? " plugged hidraw" + std::to_string(s.hidraw)
                                              : std::string(" unplugged"));
  line += " vid=" + Hex4(s.config.vendor) + " pid=" + Hex4(s.config.product) +
          " version=" + Hex4(s.config.version) + " bus=" + (s.config.bus == kBusUsb ? "usb" : "virtual");
  if (s.config.refuse_open) line += " refuse";
  if (s.plugged && s.opens >= 0) line += " opens=" + std::to_string(s.opens);
  line += " outputs=" + std::to_string(s.outputs);
  return line;
}

std::string PlugCommand(Board& board, const std::vector<std::string>& words) {
  // A lone known name is a replug. A lone unknown name falls through and plugs a new device with
  // every default.
  if (words.size() == 2 && board.Status(words[1]).has_value()) return board.Replug(words[1]);
  DeviceConfig config;
  config.name = words[1];
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "refuse") {
      config.refuse_open = true;
      continue;
    }
    // Options run left to right, so a repeated key keeps its last value. The first bad option ends
    // the command before anything is plugged.
    const auto eq = word.find('=');
    if (eq == std::string::npos) return "unknown plug option " + word;
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    long number = 0;
    auto number16 = [&](std::uint16_t& field) {
      if (!ParseNumber(value, 0, 0xFFFF, number)) return false;
      field = static_cast<std::uint16_t>(number);
      return true;
    };
    bool ok = true;
    if (key == "vid") {
      ok = number16(config.vendor);
    } else if (key == "pid") {
      ok = number16(config.product);
    } else if (key == "version") {
      ok = number16(config.version);
    } else if (key == "hidraw") {
      ok = ParseNumber(value, 0, 255, number);
      config.hidraw = static_cast<int>(number);
    } else if (key == "bus") {
      ok = value == "usb" || value == "virtual";
      config.bus = value == "usb" ? kBusUsb : kBusVirtual;
    } else if (key == "name") {
      config.hid_name = value;
    } else if (key == "uniq") {
      config.uniq = value;
    } else if (key == "descriptor") {
      // ParseHex accepts empty text, so emptiness is refused separately.
      ok = ParseHex(value, config.descriptor) && !config.descriptor.empty();
    } else {
      return "unknown plug option " + key;
    }
    if (!ok) return "bad value for " + key + ": " + value;
  }
  return board.Plug(config);
}

}  // namespace

std::string Execute(Board& board, const std::string& line, std::vector<std::string>& out,
                    const std::function<void()>& on_quit) {
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return "empty command";
  const std::string& verb = words[0];
  // A known verb with the wrong word count falls through to "unknown command".
  auto need = [&](std::size_t count) { return words.size() == count; };
  long number = 0;

  if (verb == "list" && need(1)) {
    for (const auto& status : board.Devices()) out.push_back(Describe(status));
    return {};
  }
  if (verb == "quit" && need(1)) {
    if (on_quit) on_quit();
    return {};
  }
  if (words.size() < 2) return "usage: " + verb + " NAME ...";
  const std::string& name = words[1];
  if (verb == "plug") return PlugCommand(board, words);
  if (verb == "unplug" && need(2)) return board.Unplug(name);
  if (verb == "remove" && need(2)) return board.Remove(name);
  if (verb == "leds" && need(2)) {
    const auto outputs = board.Outputs(name);
    if (!outputs) return "no device named " + name;
    for (const auto& report : *outputs) out.push_back(ToHex(report.bytes));
    return {};
  }
  if (verb == "temp" && need(3)) {
    // Signed and unsigned spellings both pass: -1 and 65535 become the same two bytes once
    // TemperatureReport keeps the low 16 bits.
    if (!ParseNumber(words[2], -32768, 65535, number)) return "a raw temperature is 16 bits";
    return board.SendTemperature(name, static_cast<std::int32_t>(number));
  }
  if (verb == "buttons" && need(3)) {
    if (!ParseNumber(words[2], 0, 255, number)) return "button bits are one byte";
    return board.SendButtons(name, static_cast<std::uint8_t>(number));
  }
  if ((verb == "press" || verb == "release") && need(3)) {
    if (!ParseNumber(words[2], 1, 6, number)) return "buttons are numbered 1 to 6";
    return board.SetButton(name, static_cast<int>(number), verb == "press");
  }
  if (verb == "send" && words.size() >= 3) {
    Bytes report;
    std::string hex;
    // The words are joined with blanks, so "send b 01 02 03" and "send b 010203" give the same
    // report.
    for (std::size_t i = 2; i < words.size(); ++i) hex += words[i] + " ";
    if (!ParseHex(hex, report)) return "not hex bytes: " + hex;
    return board.Send(name, report);
  }
  return "unknown command: " + line;
}

}  // namespace vboard
