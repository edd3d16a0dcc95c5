/*
 * Parses boardctl's command line in two passes. The first pass walks the words: the first
 * non-option word becomes the command, later ones become arguments, and each option is resolved
 * against kRules. The second pass applies the collected options in order, checks which command
 * each belongs to and validates its value. Cross-option rules come last: CSV is only for watch,
 * and only leds and help take arguments. ParseLeds and ParseMask turn the leds arguments into a
 * complete six-LED state, and Help and VersionText supply the fixed texts.
 */
#include "boardctl/options.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace boardctl {
namespace {

// These are the words accepted as the first non-option argument; any other word is an unknown
// command.
constexpr std::array<const char*, 6> kCommands = {"list", "status", "watch", "leds", "doctor",
                                                  "help"};

bool IsCommand(const std::string& word) {
  for (const char* command : kCommands) {
    if (word == command) return true;
  }
  return false;
}

// The whole string must read as a finite double from 0 to 1e7. Trailing text, "inf", "nan",
// negative values and an empty string give nullopt, so "1.5" gives 1.5 but "1.5s" fails.
std::optional<double> Seconds(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0 || value > 1e7) {
    return std::nullopt;
  }
  return value;
}

// Only whole integers of 1 or more pass; "0", "-3", "5x" and values that overflow long long are
// rejected.
std::optional<long long> Count(const std::string& text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// Which command takes which option ("" for every command).
struct OptionRule {
  std::string_view name;
  bool takes_value;
  // Empty means every command may take the option; otherwise it holds the one command name that
  // may.
  std::string_view commands;
};
// Parse looks names up in this table in both passes, so a new option needs an entry here and a
// branch in the second pass of Parse.
constexpr OptionRule kRules[] = {
    {"--path", true, ""},           {"--port", true, ""},
    {"--serial", true, ""},         {"--output", true, ""},
    {"--timeout", true, "status"},  {"--count", true, "watch"},
    {"--duration", true, "watch"},  {"--follow", false, "watch"},
    {"--from", true, "leds"},       {"--help", false, ""},
    {"--version", false, ""},
};

}  // namespace

// Parsing stops at the first error and returns the partly filled options with it, so callers must
// check error before using options.
Parsed Parse(const std::vector<std::string>& arguments) {
  Parsed parsed;
  Options& options = parsed.options;
  std::vector<std::pair<std::string, std::string>> given;  // options in order, for checking later
  bool options_end = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string word = arguments[i];
    // A word is positional if it does not start with '-', is empty, is a lone "-", or comes after
    // "--".
    if (options_end || word.empty() || word[0] != '-' || word == "-") {
      // The first positional word must be a command, so "boardctl foo" fails here before any
      // option is checked.
      if (options.command.empty()) {
        if (!IsCommand(word)) {
          parsed.error = "unknown command '" + word + "'";
          return parsed;
        }
        options.command = word;
      } else {
        options.arguments.push_back(word);
      }
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    // The two short forms are rewritten to their long names before lookup; any other single-dash
    // word such as "-x" reaches the unknown-option error.
    if (word == "-o") word = "--output";
    if (word == "-h") word = "--help";
    std::string value;
    bool inline_value = false;
    // Only long options can carry "=value". "--output=json" splits into "--output" and "json",
    // while "-o=json" is not rewritten, keeps its "=" and is reported as unknown.
    if (const auto equals = word.find('='); word.starts_with("--") && equals != std::string::npos) {
      value = word.substr(equals + 1);
      word.resize(equals);
      inline_value = true;
    }
    const OptionRule* rule = nullptr;
    for (const OptionRule& candidate : kRules) {
      if (candidate.name == word) rule = &candidate;
    }
    if (rule == nullptr) {
      // The message quotes the word as typed, so "--foo=1" appears whole.
      parsed.error = "unknown option '" + arguments[i] + "'";
      return parsed;
    }
    if (rule->takes_value && !inline_value) {
      if (i + 1 >= arguments.size()) {
        parsed.error = "option '" + word + "' needs a value";
        return parsed;
      }
      // The next word is taken as the value even when it starts with '-', so "--path --serial"
      // sets the path to "--serial".
      value = arguments[++i];
    } else if (!rule->takes_value && inline_value) {
      parsed.error = "option '" + word + "' takes no value";
      return parsed;
    }
    // Values are only stored here and checked after the whole line is read, because the command
    // may come after its options, as in "--count 5 watch".
    given.emplace_back(word, value);
  }

  // Options are applied in the order given, so a repeated option keeps its last value, and the
  // first bad value ends parsing.
  for (const auto& option : given) {
    // Named references rather than a structured binding: Clang 14 cannot capture one in a lambda.
    const std::string& name = option.first;
    const std::string& value = option.second;
    for (const OptionRule& rule : kRules) {
      if (rule.name != name || rule.commands.empty()) continue;
      // When no command was given yet, as in "boardctl --follow", a command-specific option is let
      // through.
      if (options.command != rule.commands && !options.command.empty()) {
        parsed.error = "option '" + name + "' is not for '" + options.command + "'";
        return parsed;
      }
    }
    // This only sets the error; the check after the branches returns it.
    const auto bad_value = [&] { parsed.error = "bad value '" + value + "' for " + name; };
    // An empty selector value such as "--serial=" is rejected, because an empty selector field
    // matches any board.
    if ((name == "--path" || name == "--port" || name == "--serial") && value.empty()) {
      bad_value();
    } else if (name == "--path") {
      options.selector.path = value;
    } else if (name == "--port") {
      options.selector.port = value;
    } else if (name == "--serial") {
      options.selector.serial = value;
    } else if (name == "--output") {
      if (value == "text") options.format = Format::kText;
      else if (value == "json") options.format = Format::kJson;
      else if (value == "csv") options.format = Format::kCsv;
      else bad_value();
    } else if (name == "--timeout") {
      if (auto seconds = Seconds(value)) options.timeout_seconds = *seconds;
      else bad_value();
    } else if (name == "--count") {
      if (auto count = Count(value)) options.count = *count;
      else bad_value();
    } else if (name == "--duration") {
      if (auto seconds = Seconds(value)) options.duration_seconds = *seconds;
      else bad_value();
    } else if (name == "--follow") {
      options.follow = true;
    } else if (name == "--from") {
      if (auto mask = ParseMask(value)) options.leds_from = *mask;
      else bad_value();
    } else if (name == "--help") {
      options.help = true;
    } else if (name == "--version") {
      options.version = true;
    }
    if (!parsed.error.empty()) return parsed;
  }
  // CSV is refused for any named command other than watch, but it is allowed when there is no
  // command.
  if (options.format == Format::kCsv && options.command != "watch" && !options.command.empty()) {
    parsed.error = "-o csv is for 'watch' only";
    return parsed;
  }
  // Only leds and help accept positional arguments, and help accepts at most one.
  const bool takes_arguments = options.command == "leds" || options.command == "help";
  if (!takes_arguments && !options.arguments.empty()) {
    parsed.error = "unexpected argument '" + options.arguments.front() + "'";
  } else if (options.command == "help" && options.arguments.size() > 1) {
    parsed.error = "unexpected argument '" + options.arguments[1] + "'";
  }
  return parsed;
}

// Hex needs the "0x" or "0X" prefix, and anything else is read as decimal, so "0x2a" and "42" both
// give 42. "0x" and "" are rejected because nothing is left to read, and "64" and "0x40" because
// they pass 0x3F.
std::optional<std::uint8_t> ParseMask(const std::string& text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  unsigned value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, hex ? 16 : 10);
  if (begin == end || error != std::errc() || stop != end || value > 0x3F) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Arguments are applied left to right over the --from start, so later words override earlier ones;
// "--from 0x3f 2=off" lights every LED except LED 2.
LedRequest ParseLeds(const std::vector<std::string>& arguments, std::optional<std::uint8_t> from) {
  LedRequest request;
  std::array<bool, board::kLedCount> given{};
  // Bit k of the mask sets LED k+1 and marks every LED as given, so 0x2a (binary 101010) lights
  // LEDs 2, 4 and 6.
  const auto set_all = [&](std::uint8_t mask) {
    for (int k = 0; k < board::kLedCount; ++k) request.on[k] = ((mask >> k) & 1) != 0;
    given.fill(true);
  };
  if (from) set_all(*from);
  // At least one argument is required even when --from has already set all six LEDs.
  if (arguments.empty()) {
    request.error = "no LED states given (for example: leds 1=on 3=off, leds 0x2a, leds all=off)";
    return request;
  }
  for (const std::string& argument : arguments) {
    const auto equals = argument.find('=');
    if (equals == std::string::npos) {
      // A word without "=" must be a mask, and it replaces every LED state set so far.
      if (auto mask = ParseMask(argument)) {
        set_all(*mask);
        continue;
      }
      request.error = "bad LED argument '" + argument + "': give N=on|off, all=on|off or a mask 0..0x3f";
      return request;
    }
    const std::string led = argument.substr(0, equals), value = argument.substr(equals + 1);
    bool on = false;
    // "1" and "0" are accepted as synonyms for on and off.
    if (value == "on" || value == "1") {
      on = true;
    } else if (value != "off" && value != "0") {
      request.error = "bad LED value '" + value + "' in '" + argument + "': on or off";
      return request;
    }
    if (led == "all") {
      set_all(on ? 0x3F : 0x00);
      continue;
    }
    // Only a single character is read as the LED number, so "10" and "01" are rejected without
    // parsing; "7" gives 7 and fails the range check.
    const auto number = led.size() == 1 ? led[0] - '0' : -1;
    if (number < 1 || number > board::kLedCount) {
      request.error = "bad LED '" + led + "' in '" + argument + "': the LEDs are 1 to 6";
      return request;
    }
    request.on[number - 1] = on;
    given[number - 1] = true;
  }
  // Lists, in order, the LEDs that no mask, all= or N= argument set; with only 1=on 3=off, missing
  // is "2, 4, 5, 6".
  std::string missing;
  for (int k = 0; k < board::kLedCount; ++k) {
    if (!given[k]) missing += (missing.empty() ? "" : ", ") + std::to_string(k + 1);
  }
  if (!missing.empty()) {
    request.error = "LED " + missing + " not given: the board cannot tell which LEDs are lit, so "
                    "give all six, or start from all=off, all=on, a mask or --from MASK";
  }
  return request;
}

// BOARDCTL_VERSION must expand to a string literal, which is joined to the prefix at compile time.
std::string VersionText() { return "boardctl " BOARDCTL_VERSION; }

// Matches the exact command name; an empty name gives the general usage and any other name gives
// nullopt.
std::optional<std::string> Help(const std::string& command) {
  if (command.empty()) {
    return "usage: boardctl [--path P | --port P | --serial S] [-o text|json|csv] COMMAND [ARGS]\n"
           "\n"
           "The USB demo board (aaaa:ef22) from a terminal and from scripts.\n"
           "\n"
           "commands:\n"
           "  list                 every attached board, its identifiers and whether it can be used\n"
           "  status [--timeout S] its temperature and buttons, from the reports of S seconds (1)\n"
           "  watch [--count N] [--duration S] [--follow]\n"
           "                       every input report as it comes (-o text, json or csv)\n"
           "  leds STATE...        switch the LEDs: 1=on 3=off, 0x2a, all=off (all six, see help leds)\n"
           "  doctor               what stands in the way of using a board, and the fix\n"
           "  help [COMMAND]       this text, or a command's\n"
           "\n"
           "boards: --path /dev/hidrawN, --port USB-PORT-PATH, --serial SERIAL choose among several.\n"
           "Data goes to standard output, messages to standard error. Exit codes: 0 success,\n"
           "64 usage, 69 no board, 74 input/output error, 75 no report, 77 no permission.\n"
           "--help, --version; boardctl(1) says more.\n";
  }
  if (command == "list") {
    return "usage: boardctl list [-o text|json] [--path P] [--port P] [--serial S]\n"
           "Every attached board: device path, USB port, serial number, version, and its state\n"
           "(ready, no permission, or the system's error). Exit 69 when there is none.\n";
  }
  if (command == "status") {
    return "usage: boardctl status [--timeout S] [-o text|json] [--path P] [--port P] [--serial S]\n"
           "Each board's state and, from the reports that come within S seconds (default 1), its\n"
           "temperature (degrees Celsius and the raw value) and its six buttons. The board cannot\n"
           "say which LEDs are lit. Exit 75 when a ready board sent nothing in time.\n";
  }
  if (command == "watch") {
    return "usage: boardctl watch [--count N] [--duration S] [--follow] [-o text|json|csv]\n"
           "                      [--path P] [--port P] [--serial S]\n"
           "Every input report of one board as it arrives: time (UTC, ISO 8601, ms), kind,\n"
           "decoded values and raw bytes. Ends after N reports, S seconds, Ctrl+C, or when the\n"
           "board is unplugged (exit 69); --follow waits for it to come back instead.\n";
  }
  if (command == "leds") {
    return "usage: boardctl leds [--from MASK] STATE... [--path P] [--port P] [--serial S]\n"
           "Writes the LED report, all six LEDs at once. STATE is N=on|off (N 1 to 6), all=on|off,\n"
           "or a mask (0x2a or 42: bit N-1 lights LED N). The board cannot say which LEDs are lit,\n"
           "so every LED must be given: all six N=on|off, or a start (all=, a mask, --from MASK)\n"
           "that later N=on|off change. Example: boardctl leds all=off 2=on 4=on\n";
  }
  if (command == "doctor") {
    return "usage: boardctl doctor [--path P] [--port P] [--serial S]\n"
           "For each board, or when none is found, what stands in the way and the exact fix:\n"
           "the node's owner, mode and ACL, the udev rule and whether it was applied, the driver.\n"
           "Exit 0 when every board is ready, 77 no permission, 69 none, 74 another error.\n";
  }
  if (command == "help") return "usage: boardctl help [COMMAND]\n";
  return std::nullopt;
}

}  // namespace boardctl
