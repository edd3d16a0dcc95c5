// boardctl's command line: the command, its options and arguments, the help texts and the exit
// codes (sysexits.h values, as the man page lists them).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boards/boards.hpp"
#include "protocol/board.hpp"

namespace boardctl {

enum Exit : int {
  kOk = 0,
  kUsage = 64,         // EX_USAGE: a bad command, option, value, or an ambiguous selection
  kUnavailable = 69,   // EX_UNAVAILABLE: no board (none attached, none matches, or it went away)
  kIoError = 74,       // EX_IOERR: the board failed an open or a transfer for another reason
  kNoAnswer = 75,      // EX_TEMPFAIL: status heard no report within --timeout
  kNoPermission = 77,  // EX_NOPERM: the board is there but this user may not open it
};

enum class Format { kText, kJson, kCsv };

struct Options {
  std::string command;  // list, status, watch, leds, doctor, help, or empty
  std::vector<std::string> arguments;
  boards::Selector selector;
  Format format = Format::kText;
  double timeout_seconds = 1.0;
  std::optional<long long> count;
  std::optional<double> duration_seconds;
  bool follow = false;
  std::optional<std::uint8_t> leds_from;
  bool help = false;
  bool version = false;
};

// The options, or a one-line error naming the bad token.
struct Parsed {
  Options options;
  std::string error;
};
Parsed Parse(const std::vector<std::string>& arguments);

// The LED states that the `leds` arguments and --from give, or a one-line error. Every LED must
// be set: by a mask (0x2a, or 42), by all=on|off, or by --from MASK, any of which later N=on|off
// arguments change; without one of those, all six N=on|off must be given.
struct LedRequest {
  board::LedStates on{};
  std::string error;
};
LedRequest ParseLeds(const std::vector<std::string>& arguments, std::optional<std::uint8_t> from);

// A mask of the six LEDs: 0x.. hex or decimal, 0 to 63.
std::optional<std::uint8_t> ParseMask(const std::string& text);

// Help for a command, or the general usage for an empty one; nothing for an unknown command.
std::optional<std::string> Help(const std::string& command);
std::string VersionText();

}  // namespace boardctl
