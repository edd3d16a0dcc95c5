/*
 * Checks boardctl's command-line parsing. Parse takes a line already split into words and returns
 * the options together with an error string. ParseLeds turns LED arguments, plus an optional known
 * starting state, into the set of LEDs that are on. Help reports whether a command has help text.
 * The tests build their input with Words, so no token ever contains a space.
 */
#include "boardctl/options.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace boardctl {
namespace {

// Splits on runs of whitespace and honours no quoting; an empty line gives no words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(Options, TakesOptionsBeforeAndAfterTheCommand) {
  // Global options may come before the command name as well as after it, and both the "--count=5"
  // and the "--count 5" forms are accepted.
  const auto parsed = Parse(Words("--serial SN1 watch -o csv --count=5 --duration 2.5 --follow"));
  ASSERT_EQ(parsed.error, "");
  const Options& o = parsed.options;
  EXPECT_EQ(o.command, "watch");
  EXPECT_EQ(o.selector.serial, "SN1");
  EXPECT_EQ(o.format, Format::kCsv);
  EXPECT_EQ(o.count, 5);
  EXPECT_EQ(o.duration_seconds, 2.5);
  EXPECT_TRUE(o.follow);
  // After "--", the remaining words are taken as arguments even if they look like options.
  EXPECT_EQ(Parse(Words("leds -- 1=on")).options.arguments, Words("1=on"));
}

// Each refusal must name the offending token and fit on one line. The "--port=" case expects the
// empty value shown as ''. The bare csv expectation also matches a quoted 'csv'.
TEST(Options, BadInputIsOneErrorNamingTheToken) {
  struct Case {
    const char* line;
    const char* token;
  };
  const Case cases[] = {
      {"frobnicate", "'frobnicate'"},
      {"watch --bogus", "'--bogus'"},
      {"watch -o xml", "'xml'"},
      {"watch --count 0", "'0'"},
      {"watch --count 3x", "'3x'"},
      {"watch --duration -1", "'-1'"},
      {"status --timeout nan", "'nan'"},
      {"status --count 3", "'--count'"},
      {"list -o csv", "csv"},
      {"list extra", "'extra'"},
      {"watch --path", "'--path'"},
      {"watch --follow=yes", "'--follow'"},
      {"leds --from 0x40 all=on", "'0x40'"},
      {"list --port=", "''"},
  };
  for (const auto& c : cases) {
    const auto error = Parse(Words(c.line)).error;
    EXPECT_NE(error.find(c.token), std::string::npos) << c.line << " -> " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.line;
  }
}

// LED n is bit n-1. For example, "1=on 3=on 6=on" gives 1 + 4 + 32 = 0x25, "all=on 2=off" gives
// 0x3f without 0x02, which is 0x3d, and "3=on" from 0x01 gives 0x05. A request that leaves any LED
// unknown is refused, and so are 0x40 and 64.
TEST(Leds, EveryLedMustBeGivenOrStartFromAKnownState) {
  struct Case {
    const char* arguments;
    std::optional<std::uint8_t> from;
    int bits;  // -1: refused
  };
  // A bits value of -1 means the request must carry a non-empty error.
  const Case cases[] = {
      {"1=on 2=off 3=on 4=off 5=off 6=on", {}, 0x25},
      {"0x2a", {}, 0x2a},
      {"42", {}, 0x2a},
      {"all=off", {}, 0x00},
      {"all=on 2=off", {}, 0x3d},
      {"0x01 6=1", {}, 0x21},
      {"3=on", 0x01, 0x05},
      {"1=on 3=off", {}, -1},  // the others are unknown
      {"", {}, -1},
      {"7=on all=off", {}, -1},
      {"all=off 0=on", {}, -1},
      {"all=off 1=maybe", {}, -1},
      {"0x40", {}, -1},
      {"64", {}, -1},
      {"0x", {}, -1},
      {"all=off 12=on", {}, -1},
  };
  for (const auto& c : cases) {
    const auto request = ParseLeds(
        std::string(c.arguments).empty() ? std::vector<std::string>{} : Words(c.arguments), c.from);
    if (c.bits < 0) {
      EXPECT_NE(request.error, "") << c.arguments;
      continue;
    }
    EXPECT_EQ(request.error, "") << c.arguments;
    // LedBits packs request.on back into a mask, so the check compares masks.
    EXPECT_EQ(board::LedBits(request.on), c.bits) << c.arguments;
  }
}

TEST(Help, EveryCommandHasOneAndUnknownOnesNone) {
  // The empty command counts as one that has help.
  for (const char* command : {"", "list", "status", "watch", "leds", "doctor", "help"}) {
    EXPECT_TRUE(Help(command)) << command;
  }
  EXPECT_FALSE(Help("frobnicate"));
}

}  // namespace
}  // namespace boardctl
