// The plot program's window, apart from the window system: what the menus hold, what each
// command does, what the status line says and what the plot shows. The window layers (fltk/,
// win32/) build the menu bar and the status line from it, ask for file names where a command
// needs one, draw through Draw() and call Tick() on a timer. Everything here runs on the UI
// thread; the board is read on LiveFeed's thread (live.hpp).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boards/boards.hpp"
#include "trend/canvas.hpp"
#include "trend/csv_file.hpp"
#include "trend/history.hpp"
#include "trend/live.hpp"
#include "trend/plot.hpp"

namespace trend {

struct Options {
  boards::Selector selector;  // --path, --port, --serial: the board to follow
  std::string record;         // --record FILE: record from the start
  std::string open;           // FILE: show this recording at the start
};

// The command line: `trend [--path P | --port P | --serial S] [--record FILE] [FILE]`.
// Nothing, with the text for the user in `message`, for --help, --version or a usage error;
// `exit` is then the exit code (0 for --help and --version, 64 for a usage error).
std::optional<Options> ParseOptions(int argc, char** argv, std::string& message, int& exit);

enum class CommandId {
  kOpen,          // needs a file to open: AskPath() names it
  kRecord,        // start (needs a file to write) or stop a recording
  kSavePicture,   // needs a file to write: the window layer draws and writes the picture
                  // (PictureSaved() tells App how it went); Run() does nothing for it
  kQuit,
  kPause,         // pause or go on following the present
  kBack,          // a tenth of the span back
  kForward,
  kBackSpan,      // a whole span back
  kForwardSpan,
  kToStart,
  kToPresent,     // follow the present again
  kSpan,          // index: into kSpans
  kShowBoard,     // back from a file to the board's readings
  kAnyBoard,      // follow whichever board is there
  kBoard,         // index: into the board list
};

struct Command {
  CommandId id;
  int index = 0;
  friend bool operator==(const Command&, const Command&) = default;
};

// A key that runs a command: a character, or one of the special keys, with or without Ctrl.
struct Shortcut {
  enum class Key { kNone, kChar, kSpace, kLeft, kRight, kPageUp, kPageDown, kHome, kEnd };
  Key key = Key::kNone;
  char character = 0;  // kChar: a lower-case letter, digit or sign
  bool ctrl = false;
};

struct MenuItem {
  std::string label;   // "&" before the letter that opens or picks it with Alt
  Command command;
  Shortcut shortcut;
  bool radio = false;  // one of a group of which one is chosen
  bool checked = false;
  bool enabled = true;
};

struct Menu {
  std::string label;  // "&File"
  std::vector<MenuItem> items;
  std::vector<std::size_t> separators_after;  // item indices followed by a separator
};

struct Span {
  const char* label;     // "1 min"
  Millis length;         // 0: everything there is
};
inline constexpr std::array<Span, 5> kSpans{{{"10 s", Millis{10'000}},
                                             {"1 min", Millis{60'000}},
                                             {"10 min", Millis{600'000}},
                                             {"1 h", Millis{3'600'000}},
                                             {"All", Millis{0}}}};

enum class PathPurpose { kOpenCsv, kWriteCsv, kWritePng };

class App {
 public:
  // `feed` reads the board; tests give one over fake services.
  App(Options options, std::unique_ptr<LiveFeed> feed);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts following the board, the recording and the file named in the options.
  void Start(Time now);

  // What changed in a Tick() or a command, for the window to redraw.
  struct Changes {
    bool plot = false;
    bool menus = false;
    bool status = false;
    bool title = false;
    Changes& operator|=(const Changes& other);
  };
  // Takes in what the board sent and the progress of a file being read.
  Changes Tick(Time now);
  // How long the window waits for the next Tick(): the time of one pixel column at this plot
  // width while the plot follows the present, never less than a frame (16 ms) nor more than
  // 250 ms.
  Millis TickInterval(int plot_width) const;

  std::vector<Menu> Menus() const;
  // Whether the command needs a file name first, and for what.
  std::optional<PathPurpose> NeedsPath(const Command& command) const;
  // Runs a command; `path` for those that need one (an empty path: the user cancelled).
  Changes Run(const Command& command, const std::string& path = {});
  // A wheel turn or drag over the plot: `columns` pixel columns later (negative: earlier).
  Changes ScrollColumns(int columns, int plot_width);
  bool quit_requested() const { return quit_; }

  void Draw(Canvas& canvas, int width, int height) const;
  std::string StatusText() const;
  std::string Title() const;  // "Trend", "Trend - night.csv"
  // A picture was written, or could not be: says so on the status line.
  void PictureSaved(const std::string& path, bool ok, const std::string& reason);

  // For tests and benchmarks.
  const History& board_history() const { return *board_history_; }
  bool paused() const { return paused_; }
  int span_index() const { return span_; }

 private:
  struct ShownFile {
    std::string path;
    CsvResult result;
  };
  const History& shown() const;
  bool following() const;  // the right edge is the present
  PlotFrame Frame() const;
  Millis SpanLength() const;
  // Moves the right edge by `delta`; past the newest reading of the board it follows again.
  void Move(Millis delta);
  Changes Apply(LiveFeed::Delivery delivery);
  std::string BoardLabel(const boards::Board& board) const;

  Options options_;
  std::unique_ptr<LiveFeed> feed_;
  std::unique_ptr<History> board_history_;
  Time now_{};

  // The view.
  int span_ = 1;
  bool paused_ = false;  // the right edge stays at end_
  Time end_{};

  // The board.
  std::vector<boards::Board> boards_;
  boards::Selector chosen_;  // empty: any board
  std::optional<boards::Board> attached_;
  std::string problem_;

  // A recording.
  std::string recording_path_;  // empty when not recording
  std::size_t recorded_rows_ = 0;

  // A file shown instead of the board, or being read.
  std::optional<ShownFile> file_;
  bool showing_file_ = false;
  std::unique_ptr<CsvLoad> load_;
  int load_percent_ = -1;

  std::string note_;  // the latest one-off message: a picture saved, a recording stopped
  bool quit_ = false;
};

}  // namespace trend
