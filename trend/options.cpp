/*
 * Turns the command line into Options. Bare words, and every word after "--", name the one
 * recording to show. --help and --version stop with a message and exit status 0. --path, --port,
 * --serial and --record take a value, either after '=' or as the next word. On a usage error
 * nothing is returned, `message` holds the reason followed by the usage text, and `exit` is 64. A
 * repeated option keeps its last value.
 */
#include <string_view>

#include "trend/app.hpp"

namespace trend {
namespace {

constexpr int kExitUsage = 64;  // EX_USAGE

constexpr std::string_view kUsage =
    "usage: trend [--path PATH | --port PORT | --serial SERIAL] [--record FILE] [FILE]\n"
    "\n"
    "A live plot of the demo board's temperature and buttons.\n"
    "\n"
    "  --path PATH      follow the board at this device path\n"
    "  --port PORT      follow the board at this USB port (as boardctl list shows it)\n"
    "  --serial SERIAL  follow the board with this serial number\n"
    "  --record FILE    record every report to FILE (CSV) from the start\n"
    "  FILE             show a recording (CSV, trend's or boardctl's) instead of the board\n"
    "  --help, --version\n";

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, std::string& message, int& exit) {
  Options options;
  bool options_end = false;
  const auto usage_error = [&](const std::string& text) {
    // The lambda returns std::nullopt_t, which converts to an empty optional<Options> at each call
    // site.
    message = "trend: " + text + "\n" + std::string(kUsage);
    exit = kExitUsage;
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // A lone "-" and an empty word count as a file name, not as an option. A second file name is
    // an error wherever it stands.
    if (options_end || word.empty() || word[0] != '-' || word == "-") {
      if (!options.open.empty()) return usage_error("only one file can be shown");
      options.open = word;
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      message = std::string(kUsage);
      exit = 0;
      return std::nullopt;
    }
    if (word == "--version") {
      message = "trend " TREND_VERSION "\n";
      exit = 0;
      return std::nullopt;
    }
    // --name VALUE or --name=VALUE
    std::string value;
    bool has_value = false;
    // Only the first '=' splits: "--record=a=b.csv" gives the name "--record" and the value
    // "a=b.csv".
    if (const auto equals = word.find('='); equals != std::string::npos) {
      value = word.substr(equals + 1);
      word.resize(equals);
      has_value = true;
    }
    std::string* target = nullptr;
    if (word == "--path") target = &options.selector.path;
    else if (word == "--port") target = &options.selector.port;
    else if (word == "--serial") target = &options.selector.serial;
    else if (word == "--record") target = &options.record;
    else return usage_error("unknown option '" + word + "'");
    if (!has_value) {
      // The next word is taken as the value even when it starts with '-', so "--record --path"
      // records to a file named "--path".
      if (i + 1 >= argc) return usage_error(word + " needs a value");
      value = argv[++i];
    }
    // An empty value, from "--path=" or an empty next word, is rejected rather than clearing the
    // field.
    if (value.empty()) return usage_error(word + " needs a value");
    *target = value;
  }
  return options;
}

}  // namespace trend
