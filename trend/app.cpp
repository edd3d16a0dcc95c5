/*
 * Holds the trend viewer's state apart from any window toolkit. The host calls Start once and then
 * calls Tick with the clock. Tick drains LiveFeed deliveries into the board's history and polls a
 * CSV load, and the Changes it returns tell the host what to redraw. Menu commands first go
 * through NeedsPath, which asks the host for a file, and then through Run. The view shows either
 * the live board history or a loaded file, and SpanLength and Frame derive the time window from
 * span_, paused_, end_ and whether the view follows the present.
 */
#include "trend/app.hpp"

#include <algorithm>

namespace trend {
namespace {

// These are the bounds of TickInterval and the shortest window that the "all" span gives.
constexpr Millis kFrame{16};
constexpr Millis kSlowTick{250};
constexpr Millis kLeastAllSpan{10'000};

std::string FileName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "12,345"
std::string Count(std::size_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For "12345" (5 digits), (5 - i) % 3 == 0 first holds at i = 2, which gives "12,345".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// Menu labels take "&" as the mark of the Alt letter: a literal one is doubled.
std::string MenuText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // For example, "R&D" becomes "R&&D".
    if (c == '&') escaped += '&';
    escaped += c;
  }
  return escaped;
}

boards::Selector SelectorFor(const boards::Board& board) {
  boards::Selector selector;
  // The serial is preferred, then the port, then the path, so only one field is ever set.
  if (!board.serial.empty()) selector.serial = board.serial;
  else if (!board.port.empty()) selector.port = board.port;
  else selector.path = board.path;
  return selector;
}

bool SameSelector(const boards::Selector& a, const boards::Selector& b) {
  // A default Selector, with all fields empty, stands for "any board".
  return a.path == b.path && a.port == b.port && a.serial == b.serial;
}

Shortcut Ctrl(char c) { return {Shortcut::Key::kChar, c, true}; }
Shortcut Plain(Shortcut::Key key) { return {key, 0, false}; }

}  // namespace

// Each flag stays set once any operand sets it.
App::Changes& App::Changes::operator|=(const Changes& other) {
  plot |= other.plot;
  menus |= other.menus;
  status |= other.status;
  title |= other.title;
  return *this;
}

App::App(Options options, std::unique_ptr<LiveFeed> feed)
    : options_(std::move(options)),
      feed_(std::move(feed)),
      board_history_(std::make_unique<History>()),
      chosen_(options_.selector) {}

App::~App() {
  load_.reset();
  if (feed_) feed_->Stop();
}

void App::Start(Time now) {
  now_ = now;
  // Until the board is found, it counts as away.
  board_history_->BeginAbsence(now);
  // The recording starts before the feed does, so the feed records from its first delivery.
  if (!options_.record.empty()) Run({CommandId::kRecord}, options_.record);
  if (!options_.open.empty()) Run({CommandId::kOpen}, options_.open);
  feed_->Start(chosen_);
}

const History& App::shown() const {
  // A file is shown only while showing_file_ is set and a load has succeeded; kShowBoard clears
  // the flag but keeps file_.
  return showing_file_ && file_ ? *file_->result.history : *board_history_;
}

bool App::following() const { return !paused_ && !(showing_file_ && file_); }

Millis App::SpanLength() const {
  // A length of zero marks the "all" span. With samples from 0 to 25,000 ms and no following, the
  // result is 25,001 ms. A history under 10 s still gets 10,000 ms, and while following, the end
  // reaches now if now is later.
  const Millis length = kSpans[static_cast<std::size_t>(span_)].length;
  if (length.count() > 0) return length;
  const History& history = shown();
  const auto first = history.First();
  if (!first) return kLeastAllSpan;
  const Time last = following() ? std::max(now_, history.Last().value_or(now_))
                                : history.Last().value_or(*first);
  return std::max(kLeastAllSpan, Millis((last - *first).count() + 1));
}

PlotFrame App::Frame() const {
  PlotFrame frame;
  const Millis length = SpanLength();
  const bool all = kSpans[static_cast<std::size_t>(span_)].length.count() == 0;
  const History& history = shown();
  if (following()) {
    // The end lies 1 ms past now, which is the same bound that Move uses as the newest end.
    frame.to = now_ + Millis(1);
  } else if (paused_) {
    frame.to = end_;
  } else {  // a file, shown to its end
    frame.to = history.Last().value_or(now_) + Millis(1);
  }
  // The "all" span anchors at the first sample and ignores end_ and now.
  if (all && history.First()) {
    frame.from = *history.First();
    frame.to = frame.from + length;
  } else {
    frame.from = frame.to - length;
  }
  frame.live = !(showing_file_ && file_);
  if (!frame.live) {
    frame.source = FileName(file_->path);
  } else if (attached_) {
    frame.source = "board " + (attached_->port.empty() ? FileName(attached_->path) : attached_->port);
  } else {
    frame.source = "no board";
  }
  frame.live = frame.live && following();
  return frame;
}

App::Changes App::Tick(Time now) {
  Changes changes;
  // The plot is redrawn for time alone only when the clock moved and the view follows it.
  const bool moved = now != now_;
  now_ = now;
  changes |= Apply(feed_->Take());
  if (load_) {
    if (auto result = load_->TakeResult()) {
      // The path is copied out before load_, which owns it, is reset.
      std::string path = load_->path();
      load_.reset();
      load_percent_ = -1;
      if (!result->error.empty()) {
        note_ = "Cannot read " + FileName(path) + ": " + result->error;
      } else {
        note_.clear();
        file_ = ShownFile{std::move(path), std::move(*result)};
        showing_file_ = true;
        paused_ = false;
        // A loaded file opens unpaused, with the last span selected.
        span_ = static_cast<int>(kSpans.size()) - 1;  // all of it
      }
      changes |= {true, true, true, true};
    } else {
      // For example, a progress of 0.423 gives 42, and the status is redrawn only when that whole
      // number changes.
      const int percent = static_cast<int>(load_->Progress() * 100);
      if (percent != load_percent_) {
        load_percent_ = percent;
        changes.status = true;
      }
    }
  }
  if (moved && following()) changes.plot = true;
  return changes;
}

App::Changes App::Apply(LiveFeed::Delivery delivery) {
  Changes changes;
  std::size_t next_presence = 0;
  // A presence event whose before_report is 2 is applied after reports 0 and 1 and before report
  // 2, so absences bracket the right samples.
  const auto apply_presence = [&](std::size_t before) {
    while (next_presence < delivery.presence.size() &&
           delivery.presence[next_presence].before_report <= before) {
      const auto& presence = delivery.presence[next_presence++];
      if (presence.attached) {
        board_history_->EndAbsence(presence.time);
        attached_ = presence.board;
      } else {
        board_history_->BeginAbsence(presence.time);
        attached_.reset();
      }
      changes |= {true, false, true, true};
    }
  };
  for (std::size_t i = 0; i < delivery.reports.size(); ++i) {
    apply_presence(i);
    board_history_->Add(delivery.reports[i]);
  }
  // Events that come after the last report are applied here.
  apply_presence(delivery.reports.size());
  if (!delivery.reports.empty()) changes.plot = true;
  if (delivery.boards) {
    boards_ = std::move(*delivery.boards);
    changes.menus = true;
  }
  if (delivery.problem) {
    problem_ = std::move(*delivery.problem);
    changes.status = true;
  }
  if (delivery.recording_failed) {
    note_ = "Recording to " + FileName(recording_path_) + " stopped: " +
            *delivery.recording_failed;
    recording_path_.clear();
    changes |= {false, true, true, false};
  }
  // The row count is tracked only while a recording runs.
  if (!recording_path_.empty() && delivery.recorded_rows != recorded_rows_) {
    recorded_rows_ = delivery.recorded_rows;
    changes.status = true;
  }
  return changes;
}

Millis App::TickInterval(int plot_width) const {
  // While a file loads, ticks come every 100 ms so the progress keeps moving.
  if (load_) return Millis(100);
  if (!following()) return kSlowTick;
  // For example, a 60,000 ms span over 600 columns gives 100 ms, clamped to between 16 and 250 ms;
  // a width of zero counts as 1.
  const auto per_column = SpanLength() / std::max(1, plot_width);
  return std::clamp<Millis>(per_column, kFrame, kSlowTick);
}

std::string App::BoardLabel(const boards::Board& board) const {
  std::string label;
  if (!board.port.empty()) label = "Port " + board.port;
  else label = FileName(board.path);
  if (!board.serial.empty()) label += ", serial " + board.serial;
  if (board.access != boards::Access::kReady) {
    label += std::string(" (") + boards::AccessName(board.access) + ")";
  }
  return MenuText(label);
}

std::vector<Menu> App::Menus() const {
  using Key = Shortcut::Key;
  const bool file_shown = showing_file_ && file_;
  std::vector<Menu> menus;

  Menu file{"&File", {}, {}};
  file.items.push_back({"&Open recording...", {CommandId::kOpen}, Ctrl('o')});
  file.items.push_back({recording_path_.empty() ? "&Record..." : "Stop &recording",
                        {CommandId::kRecord}, Ctrl('r')});
  file.items.push_back({"Save &picture...", {CommandId::kSavePicture}, Ctrl('s')});
  file.items.push_back({"&Quit", {CommandId::kQuit}, Ctrl('q')});
  file.separators_after = {2};
  menus.push_back(std::move(file));

  Menu view{"&View", {}, {}};
  view.items.push_back({"&Pause", {CommandId::kPause}, Plain(Key::kSpace), false, paused_});
  view.items.push_back({"&Back", {CommandId::kBack}, Plain(Key::kLeft)});
  view.items.push_back({"&Forward", {CommandId::kForward}, Plain(Key::kRight)});
  view.items.push_back({"Back a &span", {CommandId::kBackSpan}, Plain(Key::kPageUp)});
  view.items.push_back({"Forward a sp&an", {CommandId::kForwardSpan}, Plain(Key::kPageDown)});
  view.items.push_back({"To the s&tart", {CommandId::kToStart}, Plain(Key::kHome)});
  view.items.push_back({"To the &newest", {CommandId::kToPresent}, Plain(Key::kEnd)});
  for (std::size_t i = 0; i < kSpans.size(); ++i) {
    // The spans take the keys '1', '2' and so on, in order.
    view.items.push_back({kSpans[i].label, {CommandId::kSpan, static_cast<int>(i)},
                          {Key::kChar, static_cast<char>('1' + i), false}, true,
                          span_ == static_cast<int>(i)});
  }
  view.items.push_back({"Show the &board", {CommandId::kShowBoard}, Ctrl('l'), false, false,
                        file_shown});
  // The separators fall after Pause, after "To the newest" (item 6) and after the last span.
  view.separators_after = {0, 6, 6 + kSpans.size()};
  menus.push_back(std::move(view));

  Menu board_menu{"&Board", {}, {}};
  board_menu.items.push_back(
      {"&Any board", {CommandId::kAnyBoard}, {}, true, chosen_.Empty()});
  for (std::size_t i = 0; i < boards_.size(); ++i) {
    board_menu.items.push_back({BoardLabel(boards_[i]), {CommandId::kBoard, static_cast<int>(i)},
                                {}, true,
                                !chosen_.Empty() && chosen_.Matches(boards_[i])});
  }
  if (!boards_.empty()) board_menu.separators_after = {0};
  menus.push_back(std::move(board_menu));
  return menus;
}

std::optional<PathPurpose> App::NeedsPath(const Command& command) const {
  switch (command.id) {
    case CommandId::kOpen: return PathPurpose::kOpenCsv;
    case CommandId::kRecord:
      // Stopping a recording needs no path.
      if (recording_path_.empty()) return PathPurpose::kWriteCsv;
      return std::nullopt;
    case CommandId::kSavePicture: return PathPurpose::kWritePng;
    default: return std::nullopt;
  }
}

void App::Move(Millis delta) {
  const PlotFrame frame = Frame();
  const History& history = shown();
  const Time newest = showing_file_ && file_ ? history.Last().value_or(now_) + Millis(1)
                                             : now_ + Millis(1);
  Time end = frame.to + delta;
  // Going past the newest end resumes following for the board, but clamps to the last sample for a
  // file.
  if (end >= newest) {
    paused_ = false;
    if (!(showing_file_ && file_)) return;  // follows the present again
    end = newest;
  }
  // The earliest end that still fills a span is first + span. With first at 0, a span of 10,000,
  // newest at 30,000 and end at -5,000, end_ becomes 10,000. When the history is shorter than the
  // span, min keeps the end at newest.
  const Time oldest = history.First().value_or(end) + SpanLength();
  paused_ = true;
  end_ = std::max(end, std::min(oldest, newest));
}

App::Changes App::Run(const Command& command, const std::string& path) {
  const Changes view{true, true, true, true};
  // The span is taken before the switch, so moves use the span shown when the command came.
  const Millis span = SpanLength();
  switch (command.id) {
    case CommandId::kOpen:
      if (path.empty()) return {};
      load_ = std::make_unique<CsvLoad>(path);
      load_percent_ = 0;
      note_.clear();
      // Only the status changes now; Tick takes the result when the load finishes.
      return {false, false, true, false};
    case CommandId::kRecord: {
      if (!recording_path_.empty()) {
        // Passing nullopt stops the recorder.
        feed_->Record(std::nullopt);
        note_ = "Recorded " + Count(recorded_rows_) + " rows to " + FileName(recording_path_);
        recording_path_.clear();
        return {false, true, true, false};
      }
      if (path.empty()) return {};
      std::string reason;
      auto recorder = Recorder::Create(path, reason);
      if (!recorder) {
        note_ = "Cannot record to " + path + ": " + reason;
        return {false, false, true, false};
      }
      feed_->Record(std::move(recorder));
      recording_path_ = path;
      recorded_rows_ = 0;
      note_.clear();
      return {false, true, true, false};
    }
    case CommandId::kSavePicture: return {};
    case CommandId::kQuit: quit_ = true; return {};
    case CommandId::kPause:
      if (paused_) {
        paused_ = false;
      } else {
        // Pausing freezes the window's current end.
        end_ = Frame().to;
        paused_ = true;
      }
      return view;
    case CommandId::kBack: Move(-span / 10); return view;
    case CommandId::kForward: Move(span / 10); return view;
    case CommandId::kBackSpan: Move(-span); return view;
    case CommandId::kForwardSpan: Move(span); return view;
    case CommandId::kToStart:
      if (const auto first = shown().First()) {
        paused_ = true;
        end_ = *first + span;
      }
      return view;
    case CommandId::kToPresent: paused_ = false; return view;
    case CommandId::kSpan:
      if (command.index < 0 || command.index >= static_cast<int>(kSpans.size())) return {};
      span_ = command.index;
      return view;
    case CommandId::kShowBoard:
      // Only when a file is shown; the loaded file stays in file_.
      if (!showing_file_) return {};
      showing_file_ = false;
      paused_ = false;
      return view;
    case CommandId::kAnyBoard:
    case CommandId::kBoard: {
      boards::Selector wanted;
      if (command.id == CommandId::kBoard) {
        if (command.index < 0 || command.index >= static_cast<int>(boards_.size())) return {};
        wanted = SelectorFor(boards_[static_cast<std::size_t>(command.index)]);
      }
      // Choosing the selector already followed changes nothing.
      if (SameSelector(wanted, chosen_)) return {};
      chosen_ = wanted;
      feed_->Follow(chosen_);
      return {false, true, true, false};
    }
  }
  return {};
}

App::Changes App::ScrollColumns(int columns, int plot_width) {
  if (columns == 0) return {};
  // For example, -3 columns with a 60,000 ms span over 600 columns moves the view back by 300 ms.
  Move(SpanLength() * columns / std::max(1, plot_width));
  return {true, true, true, true};
}

void App::Draw(Canvas& canvas, int width, int height) const {
  DrawPlot(canvas, width, height, shown(), Frame());
}

std::string App::StatusText() const {
  std::vector<std::string> parts;
  if (load_) {
    parts.push_back("Reading " + FileName(load_->path()) + ": " +
                    std::to_string(std::max(0, load_percent_)) + " %");
  }
  if (showing_file_ && file_) {
    const CsvResult& result = file_->result;
    std::string text = FileName(file_->path) + ": " + Count(result.rows) + " rows";
    if (result.bad_rows > 0) {
      text += "; line " + std::to_string(result.first_bad_line) + " is not a report row";
      if (result.bad_rows > 1) text += " (" + Count(result.bad_rows) + " such lines skipped)";
    }
    parts.push_back(text);
  } else if (!problem_.empty()) {
    parts.push_back(problem_);
  } else if (attached_) {
    parts.push_back("Board " + (attached_->port.empty() ? attached_->path : attached_->port) +
                    (attached_->serial.empty() ? "" : ", serial " + attached_->serial));
  } else {
    // A non-empty chosen_ means a specific board was picked but is not attached.
    parts.push_back(chosen_.Empty() ? "No board" : "Waiting for the chosen board");
  }
  if (paused_) parts.push_back("paused");
  if (!recording_path_.empty()) {
    parts.push_back("recording to " + FileName(recording_path_) + ": " + Count(recorded_rows_) +
                    " rows");
  }
  if (!note_.empty()) parts.push_back(note_);
  std::string text;
  for (const auto& part : parts) {
    // The parts are joined with a middle dot set between spaces.
    if (!text.empty()) text += "  \xC2\xB7  ";
    text += part;
  }
  return text;
}

std::string App::Title() const {
  if (showing_file_ && file_) return "Trend - " + FileName(file_->path);
  return "Trend";
}

void App::PictureSaved(const std::string& path, bool ok, const std::string& reason) {
  note_ = ok ? "Picture saved to " + FileName(path)
             : "Cannot save the picture to " + path + ": " + reason;
}

}  // namespace trend
