#include "tools/vboard/win32/commands.hpp"

#include <windows.h>
#include <dbt.h>

#include <charconv>
#include <cstdio>
#include <sstream>
#include <vector>

namespace vboard::win32 {
namespace {

// A decimal or 0x-hex integer within [low, high].
bool ParseNumber(const std::string& text, long low, long high, long& value) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  long magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
  value = negative ? -magnitude : magnitude;
  return value >= low && value <= high;
}

std::string Describe(const DeviceStatus& status) {
  char ids[64];
  std::snprintf(ids, sizeof ids, " vid=%04x pid=%04x version=%04x", status.config.vendor,
                status.config.product, status.config.version);
  std::string line = status.config.name;
  line += status.plugged ? " plugged hidraw" + std::to_string(status.hidraw) : " unplugged";
  line += ids;
  if (status.config.refuse_open) line += " refuse";
  if (status.plugged) line += " opens=" + std::to_string(status.opens);
  return line + " outputs=" + std::to_string(status.outputs);
}

std::string Plug(Board& board, const std::vector<std::string>& words) {
  if (words.size() == 2 && board.Status(words[1]).has_value()) return board.Replug(words[1]);
  DeviceConfig config;
  config.name = words[1];
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "refuse") {
      config.refuse_open = true;
      continue;
    }
    const auto eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    long number = 0;
    const bool is16 = key == "vid" || key == "pid" || key == "version";
    if (!is16 && key != "hidraw") return "unknown plug option " + word;
    if (!ParseNumber(value, 0, is16 ? 0xFFFF : 255, number)) {
      return "bad value for " + key + ": " + value;
    }
    const auto field = static_cast<std::uint16_t>(number);
    if (key == "vid") config.vendor = field;
    if (key == "pid") config.product = field;
    if (key == "version") config.version = field;
    if (key == "hidraw") config.hidraw = static_cast<int>(number);
  }
  return board.Plug(config);
}

std::string Run(Board& board, const PipeTransport& transport, const std::vector<std::string>& words,
                std::string& data, const std::function<void()>& on_quit) {
  const std::string& verb = words[0];
  const std::size_t count = words.size();
  long number = 0;
  if (verb == "list" && count == 1) {
    for (const auto& status : board.Devices()) data += Describe(status) + "\n";
    return {};
  }
  if (verb == "interfaces" && count == 1) {
    for (const auto& path : transport.InterfacePaths()) data += path + "\n";
    return {};
  }
  if (verb == "quit" && count == 1) {
    if (on_quit) on_quit();
    return {};
  }
  if (count < 2) return "usage: " + verb + " NAME ...";
  const std::string& name = words[1];
  if (verb == "plug") return Plug(board, words);
  if (verb == "unplug" && count == 2) return board.Unplug(name);
  if (verb == "remove" && count == 2) return board.Remove(name);
  if (verb == "leds" && count == 2) {
    const auto outputs = board.Outputs(name);
    if (!outputs) return "no device named " + name;
    for (const auto& report : *outputs) data += ToHex(report.bytes) + "\n";
    return {};
  }
  if (verb == "temp" && count == 3) {
    if (!ParseNumber(words[2], -32768, 65535, number)) return "a raw temperature is 16 bits";
    return board.SendTemperature(name, static_cast<std::int32_t>(number));
  }
  if (verb == "buttons" && count == 3) {
    if (!ParseNumber(words[2], 0, 255, number)) return "button bits are one byte";
    return board.SendButtons(name, static_cast<std::uint8_t>(number));
  }
  if ((verb == "press" || verb == "release") && count == 3) {
    if (!ParseNumber(words[2], 1, 6, number)) return "buttons are numbered 1 to 6";
    return board.SetButton(name, static_cast<int>(number), verb == "press");
  }
  if (verb == "send" && count >= 3) {
    vboard::Bytes report;
    std::string hex;
    for (std::size_t i = 2; i < count; ++i) hex += words[i] + " ";
    if (!ParseHex(hex, report)) return "not hex bytes: " + hex;
    return board.Send(name, report);
  }
  return "unknown command: " + verb;
}

}  // namespace

std::string Execute(Board& board, const PipeTransport& transport, const std::string& line,
                    const std::function<void()>& on_quit) {
  std::vector<std::string> words;
  std::istringstream stream(line);
  for (std::string word; stream >> word;) words.push_back(word);
  if (words.empty()) return "error: empty command\n";
  std::string data;
  const std::string error = Run(board, transport, words, data, on_quit);
  if (!error.empty()) return data + "error: " + error + "\n";
  if (words[0] == "plug" || words[0] == "unplug" || words[0] == "remove") {
    // Posted, not sent: a window that lists the devices at once asks this board, which must not
    // be waiting for that window.
    ::PostMessageA(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  }
  return data + "ok\n";
}

}  // namespace vboard::win32
