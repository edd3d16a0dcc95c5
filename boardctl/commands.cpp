/*
 * The command bodies and the helpers they share. A command picks boards through
 * Context::SelectedBoards and opens one with OpenBoard. ReadReports then hands each parsed report
 * to a callback that says whether to go on, and it turns a failed read into kIoError or
 * kUnavailable depending on whether the board still answers. Data lines go through Output::Line,
 * which remembers a failed write so commands can stop and end with kOk. The context's Stopper cuts
 * sleeps and reads short: Watch sets it for --duration, while Status gives each board a deadline
 * Stopper of its own. Run parses the arguments, answers version and help itself, then dispatches
 * by command name.
 */
#include "boardctl/commands.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "boardctl/format.hpp"

namespace boardctl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Log times are cut down to whole milliseconds, so no report carries a finer time than that.
board::LogTime Now() {
  return std::chrono::floor<std::chrono::milliseconds>(board::LogClock::now());
}

std::chrono::milliseconds Milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// The one board the selection names, or a message and the exit code in `exit`.
std::optional<boards::Board> OneBoard(const Context& context, int& exit) {
  const auto boards = context.SelectedBoards();
  if (boards.size() == 1) return boards.front();
  if (boards.empty()) {
    context.Message(context.NoBoardText());
    exit = kUnavailable;
    return std::nullopt;
  }
  // With two or more matches the user has to narrow the selection, so each candidate is listed on
  // its own indented line and the exit is kUsage, not kUnavailable.
  std::string candidates = std::to_string(boards.size()) +
                           " boards match; choose one with --path, --port or --serial:";
  for (const auto& board : boards) candidates += "\n  " + BoardText(board);
  context.Message(candidates);
  exit = kUsage;
  return std::nullopt;
}

// Opens `board`; on failure says why and gives the exit code in `exit`. Right after a board
// appears udev may not yet have given its node to this user: `patience` retries a refused open
// for that long.
std::optional<boards::Connection> OpenBoard(const Context& context, boards::Board board, int& exit,
                                            std::chrono::milliseconds patience = 0ms) {
  // With the default patience of 0 ms, give_up is already reached after the first attempt, so a
  // refused open is tried only once.
  const auto give_up = Clock::now() + patience;
  for (;;) {
    if (auto connection = boards::Connection::Open(board.path, &board)) return connection;
    // Only a permission refusal is retried, every 100 ms, until give_up passes or the stopper
    // interrupts the sleep. Open records access and reason in `board`, and the message and ExitFor
    // below read them.
    if (board.access != boards::Access::kNoPermission || Clock::now() >= give_up ||
        !context.stopper.Sleep(100ms)) {
      break;
    }
  }
  context.Message("cannot open " + board.path + ": " + board.reason + " (see boardctl doctor)");
  exit = ExitFor(board);
  return std::nullopt;
}

// A board that may be the one that went away: its serial number, else its port, else any.
boards::Selector SameBoard(const boards::Selector& selection, const boards::Board& board) {
  // An explicit selection is reused as it stands, since it already chose this board once.
  if (!selection.Empty()) return selection;
  boards::Selector same;
  // A serial number finds the board on any port; without one, only a board on the same port counts
  // as the one that left.
  if (!board.serial.empty()) same.serial = board.serial;
  else same.port = board.port;
  return same;
}

// Whether a board whose read failed is still there. The system may fail reads of a board being
// pulled out a moment before it stops answering queries, so a failure counts as the board's own
// only while the board still answers after that moment.
bool StillAttached(boards::Connection& connection) {
  // The board must keep answering for ten checks 50 ms apart, about half a second, to count as
  // attached; the first check that fails returns false.
  for (int check = 0; check < 10; ++check) {
    if (!connection.Attached()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Reads until the stopper stops, `count` reports were handed on, or the board fails. Gives the
// exit code; kOk also for a stop and a broken output.
template <typename OnReport>
int ReadReports(const Context& context, boards::Connection& connection,
                const boards::Board& board, OnReport on_report) {
  std::array<std::uint8_t, 64> buffer{};
  // Attaching lets the stopper break a blocked Read; Detach below runs on every way out of the
  // loop.
  context.stopper.Attach(&connection);
  int exit = kOk;
  for (;;) {
    const auto count = connection.Read(buffer);
    if (!count) {
      boards::Board failure;
      // The reason is taken right after the failed Read, before StillAttached's queries can
      // replace the system's error.
      boards::detail::LastError({}, failure);  // before another call changes it
      // A read that failed because the stopper stopped is no error, so exit stays kOk.
      if (!context.stopper.stopped()) {
        if (StillAttached(connection)) {
          context.Message("reading " + board.path + " failed: " + failure.reason);
          exit = kIoError;
        } else {
          exit = kUnavailable;  // the caller says so
        }
      }
      break;
    }
    // Only the bytes that Read returned are parsed, stamped with the current time. A callback that
    // returns false ends reading with kOk.
    if (!on_report(board::ReadReport(Now(), std::span(buffer.data(), *count)))) break;
  }
  context.stopper.Detach();
  return exit;
}

}  // namespace

bool Output::Line(std::string_view text) {
  // Once broken, no further write is tried, so a closed pipe fails only once.
  if (broken_) return false;
  // Per-line flushing, which Run turns on for watch alone, makes streamed reports reach a pipe as
  // they arrive.
  const bool ok = std::fwrite(text.data(), 1, text.size(), stream_) == text.size() &&
                  std::fputc('\n', stream_) != EOF && (!flush_ || std::fflush(stream_) == 0);
  broken_ = !ok;
  return ok;
}

void Context::Message(const std::string& text) const {
  std::fprintf(err, "boardctl: %s\n", text.c_str());
  // Flushed at once so that messages keep their place among the data lines on a terminal.
  std::fflush(err);
}

std::vector<boards::Board> Context::SelectedBoards() const {
  return boards::Matching(boards::List(), options.selector);
}

const char* Context::NoBoardText() const {
  return options.selector.Empty() ? "no board attached" : "no board matches the selection";
}

// kReady maps to kOk and kNoPermission to kNoPermission; kFailed falls through to kIoError.
int ExitFor(const boards::Board& board) {
  switch (board.access) {
    case boards::Access::kReady: return kOk;
    case boards::Access::kNoPermission: return kNoPermission;
    case boards::Access::kFailed: break;
  }
  return kIoError;
}

int List(const Context& context) {
  const auto boards = context.SelectedBoards();
  for (const auto& board : boards) {
    // BoardJson leaves its object open so that Status can add fields; here it is closed right
    // away.
    context.out.Line(context.options.format == Format::kJson ? BoardJson(board) + "}"
                                                             : BoardText(board));
  }
  // An empty selection still exits kUnavailable, after writing no data at all.
  if (boards.empty()) {
    context.Message(context.NoBoardText());
    return kUnavailable;
  }
  return kOk;
}

int Status(const Context& context) {
  const auto boards = context.SelectedBoards();
  if (boards.empty()) {
    context.Message(context.NoBoardText());
    return kUnavailable;
  }
  const bool json = context.options.format == Format::kJson;
  int worst = kOk;
  // Keeps the gravest code seen. kOrder is walked from the gravest code down, and the walk ends at
  // worst's own rank. For example, worst kIoError with exit kNoPermission raises worst to
  // kNoPermission, but worst kNoPermission with exit kIoError leaves it unchanged. kOk is not in
  // kOrder, so it never changes worst.
  const auto note = [&worst](int exit) {
    // No permission first, then other failures, then silence.
    constexpr int kOrder[] = {kNoPermission, kIoError, kUnavailable, kNoAnswer};
    for (int code : kOrder) {
      if (worst == code) return;
      if (exit == code) {
        worst = code;
        return;
      }
    }
  };
  for (const auto& listed : boards) {
    std::optional<board::RawTemperature> temperature;
    std::optional<board::ButtonStates> buttons;
    // A copy, because Open updates the access and reason of the board it is given.
    boards::Board board = listed;
    std::optional<boards::Connection> connection;
    if (board.access == boards::Access::kReady) {
      connection = boards::Connection::Open(board.path, &board);
    }
    if (connection) {
      // Each board gets its own deadline of timeout_seconds. When that deadline stops the reading,
      // ReadReports returns kOk, not an error.
      Stopper deadline;
      deadline.StopAt(Clock::now() + Milliseconds(context.options.timeout_seconds));
      Context reading{context.options, context.out, context.err, deadline};
      const int exit = ReadReports(reading, *connection, board, [&](const board::LoggedReport& r) {
        if (r.temperature) temperature = r.temperature;
        if (r.buttons_up) buttons = r.buttons_up;
        // Reading ends as soon as both a temperature and button states have arrived, or when the
        // program's own stopper stops.
        return !(temperature && buttons) && !context.stopper.stopped();
      });
      if (exit == kUnavailable) context.Message(board.path + " was unplugged");
      note(exit);
      // A board that read cleanly until the deadline but sent neither report counts as kNoAnswer.
      if (!temperature && !buttons && exit == kOk) note(kNoAnswer);
    } else {
      // A board that was not ready, or whose open failed, contributes the exit code of its access
      // state.
      note(ExitFor(board));
    }
    const std::string timeout = board::FormatCelsius(context.options.timeout_seconds);
    if (json) {
      std::string line = BoardJson(board);
      // Only a ready board gets the reading fields; other boards end after BoardJson's own fields.
      if (board.access == boards::Access::kReady) {
        line += ",\"temperature\":";
        line += temperature ? "{\"celsius\":" + board::FormatCelsius(board::ToCelsius(
                                                    temperature->AsSigned())) +
                                  ",\"raw\":" + std::to_string(temperature->AsUnsigned()) + "}"
                            : "null";
        line += ",\"buttons\":" + (buttons ? ButtonsJson(*buttons) : std::string("null"));
        line += ",\"leds\":null";
      }
      context.out.Line(line + "}");
    } else {
      context.out.Line(BoardText(board));
      if (board.access == boards::Access::kReady) {
        context.out.Line("  temperature  " +
                         (temperature ? board::FormatCelsius(board::ToCelsius(
                                            temperature->AsSigned())) +
                                            " \xC2\xB0" "C  raw " +
                                            std::to_string(temperature->AsUnsigned())
                                      : "no report within " + timeout + " s"));
        context.out.Line("  buttons      " +
                         (buttons ? ButtonsText(*buttons) : "no report within " + timeout + " s"));
        context.out.Line("  LEDs         unknown: the board cannot report which LEDs are lit");
      }
    }
    // An interrupt or a closed output ends at the current board with kOk, skipping the boards
    // after it.
    if (context.stopper.stopped() || context.out.broken()) return kOk;
  }
  return worst;
}

int Watch(const Context& context) {
  const Options& options = context.options;
  int exit = kOk;
  auto board = OneBoard(context, exit);
  if (!board) return exit;
  auto connection = OpenBoard(context, *board, exit);
  if (!connection) return exit;
  // --duration uses the program's stopper, so it ends watch the same way an interrupt does.
  if (options.duration_seconds) {
    context.stopper.StopAt(Clock::now() + Milliseconds(*options.duration_seconds));
  }
  // If even the CSV header cannot be written, watch ends quietly with kOk.
  if (options.format == Format::kCsv && !context.out.Line(board::csv::Header())) return kOk;
  long long seen = 0;
  const auto print = [&](const board::LoggedReport& report) {
    const bool written = context.out.Line(options.format == Format::kJson  ? ReportJson(report)
                                          : options.format == Format::kCsv ? board::csv::Row(report)
                                                                           : ReportText(report));
    // `seen` outlives each reconnection. With --count 3, the third written report returns false
    // and ends reading.
    return written && !(options.count && ++seen >= *options.count);
  };
  for (;;) {
    exit = ReadReports(context, *connection, *board, print);
    // Only an unplug leads on to reconnecting; a broken output still ends with kOk.
    if (exit != kUnavailable) return context.out.broken() ? kOk : exit;
    // The old connection is closed before waiting for the board to come back.
    connection.reset();
    if (!options.follow) {
      context.Message(board->path + " was unplugged");
      return kUnavailable;
    }
    context.Message(board->path + " was unplugged; waiting for it to come back");
    const boards::Selector same = SameBoard(options.selector, *board);
    for (;;) {
      // Polls every 250 ms; the stopper ends the waiting with kOk.
      if (!context.stopper.Sleep(250ms)) return kOk;
      const auto back = boards::Matching(boards::List(), same);
      // No match, or several, keeps waiting, so an ambiguous return is never picked.
      if (back.size() != 1) continue;
      board = back.front();
      // Two seconds of patience cover udev not yet having given the returned node to this user.
      connection = OpenBoard(context, *board, exit, 2s);
      if (!connection) return context.stopper.stopped() ? kOk : exit;
      context.Message("board back at " + board->path);
      break;
    }
  }
}

int Leds(const Context& context) {
  // Parsed before looking for a board, so bad LED arguments give kUsage even with no board
  // attached.
  const auto request = ParseLeds(context.options.arguments, context.options.leds_from);
  if (!request.error.empty()) {
    context.Message(request.error);
    return kUsage;
  }
  int exit = kOk;
  auto board = OneBoard(context, exit);
  if (!board) return exit;
  auto connection = OpenBoard(context, *board, exit);
  if (!connection) return exit;
  const std::uint8_t bits = board::LedBits(request.on);
  const auto report = board::LedReport(bits);
  std::string reason;
  if (!connection->Write(report, reason)) {
    // Asking whether the board is still there tells an unplug (kUnavailable) from a write error
    // (kIoError).
    if (!connection->Attached()) {
      context.Message(board->path + " went away before the LEDs were written: " + reason);
      return kUnavailable;
    }
    context.Message("writing the LEDs to " + board->path + " failed: " + reason);
    return kIoError;
  }
  std::string states;
  std::string json_states;
  for (int k = 0; k < board::kLedCount; ++k) {
    // LEDs are numbered from 1 in the text, e.g. "1 on  2 off".
    states += (k > 0 ? "  " : "") + std::to_string(k + 1) + (request.on[k] ? " on" : " off");
    json_states += std::string(k > 0 ? "," : "") + (request.on[k] ? "\"on\"" : "\"off\"");
  }
  char mask[8];
  // Eight bytes hold "0x", two hex digits and the terminator for any 8-bit mask.
  std::snprintf(mask, sizeof mask, "0x%02x", bits);
  if (context.options.format == Format::kJson) {
    context.out.Line("{\"format_version\":" + std::to_string(kFormatVersion) + ",\"path\":" +
                     JsonString(board->path) + ",\"mask\":\"" + mask + "\",\"leds\":[" +
                     json_states + "]}");
  } else {
    context.out.Line(board->path + "  LEDs " + mask + "  " + states);
  }
  return kOk;
}

int Run(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
        Stopper& stopper) {
  const Parsed parsed = Parse(arguments);
  if (!parsed.error.empty()) {
    std::fprintf(err, "boardctl: %s (see boardctl --help)\n", parsed.error.c_str());
    return kUsage;
  }
  const Options& options = parsed.options;
  // Only watch flushes each line.
  Output output(out, options.command == "watch");
  if (options.version) {
    output.Line(VersionText());
    return kOk;
  }
  if (options.help || options.command.empty() || options.command == "help") {
    // `help X` and `X --help` give X's help; a bare `help` gives the general text under topic "".
    const std::string topic = options.command == "help" && !options.arguments.empty()
                                  ? options.arguments.front()
                                  : options.command == "help" ? "" : options.command;
    const auto text = Help(topic);
    if (!text) {
      std::fprintf(err, "boardctl: no help for '%s': there is no such command\n", topic.c_str());
      return kUsage;
    }
    // With no command at all, the usage goes to err and the exit is kUsage.
    if (options.command.empty() && !options.help) {
      std::fputs(text->c_str(), err);  // no command: the usage is a message
      return kUsage;
    }
    // The text's last character is cut because Line adds a newline of its own.
    output.Line(std::string_view(*text).substr(0, text->size() - 1));
    return kOk;
  }
  const Context context{options, output, err, stopper};
  int exit = kOk;
  if (options.command == "list") exit = List(context);
  else if (options.command == "status") exit = Status(context);
  else if (options.command == "watch") exit = Watch(context);
  else if (options.command == "leds") exit = Leds(context);
  else if (options.command == "doctor") exit = Doctor(context);
  return exit;
}

}  // namespace boardctl
