/*
 * Drives trend's App with no window, over fake HID services and a fake device-change source. The
 * fixture starts the App and calls Tick in a loop, as a window's timer would, until its status
 * text, title, menus or board history show the expected state. The tests follow a board being
 * unplugged and plugged back, record to CSV files and open them, move the view, check menu
 * shortcuts and parse the command line. Boards added or unplugged after Start are followed by a
 * Notify on the source.
 */
#include "trend/app.hpp"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "platform/notify/fake/fake_source.hpp"
#include "tests/unit/trend/pixel_canvas.hpp"
#include "tests/unit/trend/temp_folder.hpp"

namespace trend {
namespace {

using namespace std::chrono_literals;

// Log-clock time floored to whole milliseconds, so that it converts to Time.
Time Now() { return std::chrono::floor<Millis>(board::LogClock::now()); }

// The second byte, 0x01, marks a temperature report, and the raw value follows little-endian: 400
// gives 90 01 as the last two bytes.
std::vector<std::uint8_t> Temperature(std::uint16_t raw) {
  return {0x00, 0x01, static_cast<std::uint8_t>(raw & 0xFF), static_cast<std::uint8_t>(raw >> 8)};
}

class AppTest : public ::testing::Test {
 protected:
  // Ends the App first. Members are destroyed in reverse order, so folder_, declared after app_,
  // would otherwise be removed while the App may still have a recording open in it.
  void TearDown() override { app_.reset(); }

  // notices_ borrows the source that the LiveFeed comes to own, so it stays usable only while app_
  // lives.
  void Start(Options options = {}) {
    auto notices = std::make_unique<notify::FakeDeviceChangeSource>();
    notices_ = notices.get();
    app_ = std::make_unique<App>(std::move(options),
                                 std::make_unique<LiveFeed>(std::move(notices)));
    app_->Start(Now());
  }

  // Ticks until `done` holds, as the window's timer would; false after 10 s.
  bool TickUntil(const std::function<bool()>& done) {
    // Gives up by the steady clock, which is kept apart from the log-clock times handed to Tick.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      app_->Tick(Now());
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool StatusHas(const std::string& text) {
    return TickUntil([&] { return app_->StatusText().find(text) != std::string::npos; });
  }

  const MenuItem* Item(const std::string& menu_label, CommandId id, int index = 0) {
    // Keeps the menus in menus_, so the returned pointer stays valid until the next call of Item.
    menus_ = app_->Menus();
    for (const auto& menu : menus_) {
      if (menu.label != menu_label) continue;
      for (const auto& item : menu.items) {
        if (item.command == Command{id, index}) return &item;
      }
    }
    return nullptr;
  }

  hidsys::FakeHidServices fake_;
  // Built after fake_ and destroyed before it, since members follow their declared order.
  hidsys::ScopedSystem scope_{fake_};
  notify::FakeDeviceChangeSource* notices_ = nullptr;
  std::unique_ptr<App> app_;
  testing::TempFolder folder_;
  std::vector<Menu> menus_;
};

TEST_F(AppTest, PlotsTheBoardsReadingsAndFollowsItComingAndGoing) {
  Start();
  EXPECT_TRUE(StatusHas("No board"));
  const auto board = fake_.AddBoard();
  // The board came after Start, so the App is told of it through the fake source.
  notices_->Notify();
  ASSERT_TRUE(StatusHas("Board "));
  fake_.QueueInput(board, Temperature(400));
  fake_.QueueInput(board, {0x00, 0x02, 0x3B, 0x00});  // button 3 down
  fake_.QueueInput(board, {0x00, 0x07});              // too short: not plotted
  fake_.QueueInput(board, {0x00, 0x09, 0x01, 0x02});  // unknown kind: not plotted
  // 0xFFF0 read as a signed 16-bit value is -16, which is one degree below zero at sixteen per
  // degree.
  fake_.QueueInput(board, Temperature(0xFFF0));        // -1 degC, signed
  // Of the five reports, the two temperatures and the button report count as readings; the short
  // report and the one of unknown kind do not.
  ASSERT_TRUE(TickUntil([&] { return app_->board_history().Readings() == 3; }));
  EXPECT_EQ(app_->board_history().LatestTemperature(), -16);
  EXPECT_FALSE(app_->board_history().Absent());

  fake_.Unplug(board);
  notices_->Notify();
  EXPECT_TRUE(StatusHas("No board"));
  EXPECT_TRUE(app_->board_history().Absent());
  fake_.Replug(board);
  notices_->Notify();
  ASSERT_TRUE(StatusHas("Board "));
  EXPECT_FALSE(app_->board_history().Absent());
}

TEST_F(AppTest, ARecordingHoldsEveryReportAndMarksTheBoardsAbsence) {
  // Added before Start, so the App finds the board without a Notify.
  const auto board = fake_.AddBoard();
  const auto path = folder_ / "night.csv";
  Options options;
  options.record = path.string();
  Start(options);
  ASSERT_TRUE(StatusHas("recording to night.csv"));
  // Waits until the App's reader is blocked in a read on the fake before any report is queued.
  ASSERT_TRUE(TickUntil([&] { return fake_.WaitForBlockedReads(1, 10ms); }));
  for (std::uint16_t raw = 400; raw < 410; ++raw) fake_.QueueInput(board, Temperature(raw));
  ASSERT_TRUE(StatusHas("10 rows"));
  fake_.Unplug(board);
  notices_->Notify();
  ASSERT_TRUE(StatusHas("No board"));
  fake_.Replug(board);
  notices_->Notify();
  ASSERT_TRUE(StatusHas("Board "));
  ASSERT_TRUE(TickUntil([&] { return fake_.WaitForBlockedReads(1, 10ms); }));
  fake_.QueueInput(board, Temperature(500));
  ASSERT_TRUE(StatusHas("11 rows"));
  EXPECT_EQ(Item("&File", CommandId::kRecord)->label, "Stop &recording");
  app_->Run({CommandId::kRecord});
  EXPECT_TRUE(StatusHas("Recorded 11 rows"));

  // Every row as it came, and a second header where the board came back.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Thirteen lines: a header, ten rows, a second header, and the row recorded after the board came
  // back.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], board::csv::Header());
  EXPECT_EQ(lines[11], board::csv::Header());
  for (std::size_t i = 1; i <= 10; ++i) {
    const auto row = board::csv::ParseRow(lines[i]);
    ASSERT_TRUE(row) << lines[i];
    EXPECT_EQ(row->temperature->bits, 399 + i);
  }
  EXPECT_EQ(board::csv::ParseRow(lines[12])->temperature->bits, 500);

  // Opened again, the same readings with the same gap.
  app_->Run({CommandId::kOpen}, path.string());
  // Opening is awaited by ticking until the title names the file.
  ASSERT_TRUE(TickUntil([&] { return app_->Title() == "Trend - night.csv"; }));
  EXPECT_TRUE(StatusHas("night.csv: 11 rows"));
}

TEST_F(AppTest, ARecordingToAFileThatCannotBeMadeIsRefusedWithTheReason) {
  fake_.AddBoard();
  Start();
  ASSERT_TRUE(StatusHas("Board "));
  // The folder named missing does not exist, so the file cannot be made.
  app_->Run({CommandId::kRecord}, (folder_ / "missing" / "x.csv").string());
  EXPECT_TRUE(StatusHas("Cannot record to"));
  // The record command still asks for a file to write, so nothing is recording.
  EXPECT_EQ(app_->NeedsPath({CommandId::kRecord}), PathPurpose::kWriteCsv);
}

#if defined(__linux__)
// Linux only, for the file-size limit of setrlimit and the signal that comes with it.
TEST_F(AppTest, ARecordingThatFillsTheDiskStopsWithTheReasonWhileThePlotGoesOn) {
  const auto board = fake_.AddBoard();
  Start();
  ASSERT_TRUE(StatusHas("Board "));
  // The file fills up while recording: a limit on file sizes fails writes past it, as a full
  // disk does.
  app_->Run({CommandId::kRecord}, (folder_ / "full.csv").string());
  ASSERT_TRUE(StatusHas("recording to full.csv"));
  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error; the signal's default action
  // would end the test program.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = previous;
  // Leaves 200 bytes beyond what the file already holds, so the twenty rows queued next cannot all
  // be written.
  limit.rlim_cur = std::filesystem::file_size(folder_ / "full.csv") + 200;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  for (std::uint16_t raw = 400; raw < 420; ++raw) fake_.QueueInput(board, Temperature(raw));
  // The result is kept and checked only after the limit and the handler are restored, because an
  // ASSERT here would return early with the whole process still limited.
  const bool stopped = StatusHas("Recording to full.csv stopped: ");
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(stopped) << app_->StatusText();
  EXPECT_EQ(app_->NeedsPath({CommandId::kRecord}), PathPurpose::kWriteCsv);
  // The plot goes on.
  fake_.QueueInput(board, Temperature(500));
  EXPECT_TRUE(TickUntil([&] { return app_->board_history().LatestTemperature() == 500; }));
}
#endif

TEST_F(AppTest, AFileWithBadRowsShowsTheGoodOnesAndNamesTheFirstBadLine) {
  Start();
  const auto path = folder_ / "mixed.csv";
  {
    std::ofstream out(path, std::ios::binary);
    out << board::csv::Header() << "\n";
    board::LoggedReport report = board::ReadReport(Now(), Temperature(400));
    out << board::csv::Row(report) << "\n";
    out << "this is no row\n";
    report = board::ReadReport(Now() + 1s, Temperature(480));
    out << board::csv::Row(report) << "\n";
    // A temperature row with its value cells empty is skipped too, and makes the second bad line.
    out << "2026-12-17T15:40:01.123Z,temperature,,,\n";
  }
  app_->Run({CommandId::kOpen}, path.string());
  ASSERT_TRUE(StatusHas("mixed.csv: 2 rows; line 3 is not a report row (2 such lines skipped)"));
  EXPECT_EQ(app_->Title(), "Trend - mixed.csv");
  // While a file is shown, Show the board is enabled, and running it returns the title to plain
  // Trend.
  EXPECT_TRUE(Item("&View", CommandId::kShowBoard)->enabled);
  app_->Run({CommandId::kShowBoard});
  EXPECT_EQ(app_->Title(), "Trend");

  app_->Run({CommandId::kOpen}, (folder_ / "none.csv").string());
  EXPECT_TRUE(StatusHas("Cannot read none.csv"));
}

TEST_F(AppTest, PauseScrollAndSpansMoveTheViewAndTheEndKeyFollowsThePresentAgain) {
  Start();
  trend::testing::PixelCanvas canvas(400, 200);
  EXPECT_FALSE(app_->paused());
  app_->Run({CommandId::kPause});
  EXPECT_TRUE(app_->paused());
  EXPECT_TRUE(Item("&View", CommandId::kPause)->checked);
  app_->Run({CommandId::kPause});
  EXPECT_FALSE(app_->paused());
  app_->Run({CommandId::kBack});
  EXPECT_TRUE(app_->paused()) << "looking back leaves the present";
  app_->Run({CommandId::kForwardSpan});
  EXPECT_FALSE(app_->paused()) << "moving past the present follows it again";
  // Scrolling the columns back leaves the present as well.
  app_->ScrollColumns(-50, 300);
  EXPECT_TRUE(app_->paused());
  app_->Run({CommandId::kToPresent});
  EXPECT_FALSE(app_->paused());

  for (int i = 0; i < static_cast<int>(kSpans.size()); ++i) {
    app_->Run({CommandId::kSpan, i});
    EXPECT_EQ(app_->span_index(), i);
    EXPECT_TRUE(Item("&View", CommandId::kSpan, i)->checked);
    // For each span, the interval that TickInterval gives for 800 stays between 16 and 250 ms.
    const auto interval = app_->TickInterval(800);
    EXPECT_GE(interval, 16ms);
    EXPECT_LE(interval, 250ms);
    app_->Draw(canvas, canvas.width(), canvas.height());
  }
  // An index past the last span is clamped to the last one.
  app_->Run({CommandId::kSpan, 99});
  EXPECT_EQ(app_->span_index(), static_cast<int>(kSpans.size()) - 1);
}

TEST_F(AppTest, EveryCommandHasItsOwnShortcutAndTheBoardMenuListsTheBoards) {
  fake_.AddBoard();
  fake_.AddBoard();
  Start();
  // Waits until the Board menu lists a second board, at index 1.
  ASSERT_TRUE(TickUntil([&] { return Item("&Board", CommandId::kBoard, 1) != nullptr; }));
  // Each shortcut as key, character and Ctrl; a failed insert means two items share one shortcut.
  std::set<std::tuple<int, char, bool>> seen;
  for (const auto& menu : app_->Menus()) {
    for (const auto& item : menu.items) {
      if (item.shortcut.key == Shortcut::Key::kNone) continue;
      EXPECT_TRUE(seen.insert({static_cast<int>(item.shortcut.key), item.shortcut.character,
                               item.shortcut.ctrl})
                      .second)
          << item.label;
    }
  }
  // Any board stays checked until a board is chosen by its index.
  EXPECT_TRUE(Item("&Board", CommandId::kAnyBoard)->checked);
  app_->Run({CommandId::kBoard, 1});
  EXPECT_TRUE(Item("&Board", CommandId::kBoard, 1)->checked);
  EXPECT_FALSE(Item("&Board", CommandId::kAnyBoard)->checked);
  EXPECT_TRUE(StatusHas(fake_.PathOf(1)));
}

// Each word list is parsed; the exit code is checked only when parsing fails, and every failure
// must leave a message.
TEST(ParseOptions, TakesTheBoardARecordingAndAFile) {
  struct Case {
    std::vector<const char*> words;
    int exit;  // -1: parsed
  };
  const Case cases[] = {
      {{"trend"}, -1},
      {{"trend", "--serial", "A1", "--record=out.csv", "in.csv"}, -1},
      {{"trend", "--port=1-1.4"}, -1},
      {{"trend", "--", "-odd.csv"}, -1},
      {{"trend", "--help"}, 0},
      {{"trend", "--version"}, 0},
      {{"trend", "--record"}, 64},
      {{"trend", "--record="}, 64},
      {{"trend", "--colour"}, 64},
      {{"trend", "a.csv", "b.csv"}, 64},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // ParseOptions takes char* words as main receives them, so the literals are cast.
    for (const char* word : c.words) argv.push_back(const_cast<char*>(word));
    std::string message;
    int exit = -1;
    const auto options = ParseOptions(static_cast<int>(argv.size()), argv.data(), message, exit);
    // The last word names the case when a check fails.
    EXPECT_EQ(options.has_value(), c.exit == -1) << c.words.back();
    if (!options) {
      EXPECT_EQ(exit, c.exit) << c.words.back();
      EXPECT_FALSE(message.empty());
    }
  }
  // The full command line once more, to see which field each word lands in.
  std::vector<char*> argv{const_cast<char*>("trend"), const_cast<char*>("--serial"),
                          const_cast<char*>("A1"), const_cast<char*>("--record=out.csv"),
                          const_cast<char*>("in.csv")};
  std::string message;
  int exit = 0;
  const auto options = ParseOptions(5, argv.data(), message, exit);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->selector.serial, "A1");
  EXPECT_EQ(options->record, "out.csv");
  EXPECT_EQ(options->open, "in.csv");
}

}  // namespace
}  // namespace trend
