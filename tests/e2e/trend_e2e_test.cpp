// trend, the real binary, against the virtual board: the plot read from the window's pixels
// (the plot's colours are fixed), its recordings read back as CSV rows, its status line by OCR.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/report_log.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/wait_until.hpp"
#include "trend/plot.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t Packed(trend::Rgb c) {
  return static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | c.b;
}

// The window's own parts below the menu bar: the status line at the bottom.
constexpr int kStatusHeight = 22;
// The plot keeps its right quarter at most for the newest reading: the line and the marks are
// looked for left of it.
int PlotRight(const Pixels& pixels) { return pixels.width * 3 / 4; }

// The levels of a stepped line, left to right: for each run of at least three columns whose
// topmost line pixel is at the same height, that height.
std::vector<int> Levels(const Pixels& pixels) {
  std::vector<int> levels;
  int run_y = -1, run = 0;
  for (int x = 0; x < PlotRight(pixels); ++x) {
    int top = -1;
    for (int y = 0; y < pixels.height - kStatusHeight && top < 0; ++y) {
      if (pixels.At(x, y) == Packed(trend::colors::kLine)) top = y;
    }
    if (top < 0) continue;
    run = top == run_y ? run + 1 : 1;
    run_y = top;
    if (run == 3 && (levels.empty() || levels.back() != top)) levels.push_back(top);
  }
  return levels;
}

// The height of the line's highest pixel.
int Top(const Pixels& pixels) {
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < PlotRight(pixels); ++x) {
      if (pixels.At(x, y) == Packed(trend::colors::kLine)) return y;
    }
  }
  return -1;
}

bool Rising(const std::vector<int>& levels) {
  for (std::size_t i = 1; i < levels.size(); ++i) {
    if (levels[i] >= levels[i - 1]) return false;  // y grows downwards
  }
  return true;
}

int CountColour(const Pixels& pixels, trend::Rgb colour) {
  int count = 0;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < PlotRight(pixels); ++x) count += pixels.At(x, y) == Packed(colour);
  }
  return count;
}

std::string TempPath(const std::string& stem) {
  static int next = 0;
  return "/tmp/trend-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next++) + "-" +
         stem;
}

// The reports a CSV file holds, in order; header and blank lines left out.
std::vector<board::LoggedReport> Rows(const std::string& path) {
  std::vector<board::LoggedReport> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (auto report = board::csv::ParseRow(line)) rows.push_back(*report);
  }
  return rows;
}

// A row's signed raw temperature, or a value no report holds.
int Raw(const board::LoggedReport& row) {
  return row.temperature ? row.temperature->AsSigned() : -100'000;
}

class TrendE2e : public PanelTest {
 protected:
  void TearDown() override {
    for (const auto& path : files_) std::filesystem::remove_all(path);
  }

  std::string File(const std::string& stem) { return files_.emplace_back(TempPath(stem)); }

  // Starts trend; `title` is the window's ("Trend", "Trend - night.csv").
  void StartTrend(bool board, const std::vector<std::string>& arguments = {},
                  const std::string& title = "Trend", const std::string& before = {}) {
    Start(TREND_BINARY, title, board, arguments, before);
  }

  Rect StatusLine() {
    const Rect area = desktop.ClientArea(window);
    return {2, area.height - kStatusHeight + 2, area.width - 4, kStatusHeight - 4};
  }
  // The status line once it holds `part` (compared squeezed); else the last text read.
  std::string WaitForStatus(const std::string& part, std::chrono::milliseconds timeout = 30s) {
    return Squeeze(desktop.ReadUntil(
        window, StatusLine(),
        [&](const std::string& t) { return Squeeze(t).find(Squeeze(part)) != std::string::npos; },
        timeout));
  }

  // The plot's levels once there are `count` of them, else the last seen.
  std::vector<int> WaitForLevels(std::size_t count) {
    std::vector<int> levels;
    test_support::WaitUntil(
        [&] {
          levels = Levels(desktop.Capture(window));
          return levels.size() >= count;
        },
        100ms);
    return levels;
  }

  // Sends `temp board RAW` until trend has it: a first report may come before trend reads.
  void SendUntilRecorded(const std::string& recording, int raw) {
    ASSERT_TRUE(test_support::WaitUntil(
        [&] {
          run->Ctl("temp board " + std::to_string(raw));
          return !Rows(recording).empty();
        },
        300ms))
        << run->process().Output();
  }

  // Raw readings two degrees apart, from 25.5 °C up: off the round numbers at the axis's ends.
  static int RampRaw(int step) { return 408 + 16 * 2 * step; }

  std::vector<std::string> files_;
};

TEST_F(TrendE2e, RampAndPressesAreDrawnRecordedWholeAndReopenedAsTheSameShape) {
  const std::string recording = File("ramp.csv");
  StartTrend(true, {"--record", recording});
  SendUntilRecorded(recording, RampRaw(0));
  std::this_thread::sleep_for(300ms);  // reports still under way reach the file
  const std::size_t before = Rows(recording).size();

  // Ten steps up, with button 1 pressed and released on the way (a set bit: a button up).
  constexpr int kSteps = 10;
  std::vector<std::string> sent;
  for (int step = 1; step <= kSteps; ++step) {
    sent.push_back("temp board " + std::to_string(RampRaw(step)));
    if (step == 3) sent.push_back("buttons board 0x3F");
    if (step == 5) sent.push_back("buttons board 0x3E");
    if (step == 7) sent.push_back("buttons board 0x3F");
  }
  for (const auto& command : sent) {
    run->Ctl(command);
    if (command.rfind("temp", 0) == 0) std::this_thread::sleep_for(600ms);
  }

  // The recording: every report, in order, with its values.
  ASSERT_TRUE(test_support::WaitUntil([&] { return Rows(recording).size() >= before + sent.size(); }))
      << Rows(recording).size() << " rows";
  const auto rows = Rows(recording);
  ASSERT_EQ(rows.size(), before + sent.size());
  for (std::size_t i = 0; i < before; ++i) EXPECT_EQ(Raw(rows[i]), RampRaw(0)) << i;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const board::LoggedReport& row = rows[before + i];
    const std::string value = sent[i].substr(sent[i].rfind(' ') + 1);
    if (sent[i].rfind("temp", 0) == 0) {
      EXPECT_EQ(row.kind, board::LoggedKind::kTemperature) << sent[i];
      EXPECT_EQ(Raw(row), std::stoi(value)) << sent[i];
    } else {
      ASSERT_EQ(row.kind, board::LoggedKind::kButtons) << sent[i];
      const int mask = std::stoi(value, nullptr, 16);
      for (int k = 0; k < 6; ++k) EXPECT_EQ((*row.buttons_up)[k], ((mask >> k) & 1) == 1) << sent[i];
    }
    if (i > 0) {
      EXPECT_LE(rows[before + i - 1].time, row.time);
    }
  }

  // The window: a line rising step by step, a press and a release marked.
  const std::vector<int> live = WaitForLevels(kSteps + 1);
  ASSERT_EQ(live.size(), kSteps + 1u) << ::testing::PrintToString(live);
  EXPECT_TRUE(Rising(live)) << ::testing::PrintToString(live);
  const Pixels shown = desktop.Capture(window);
  EXPECT_GT(CountColour(shown, trend::colors::kPress), 0);
  EXPECT_GT(CountColour(shown, trend::colors::kRelease), 0);
  EXPECT_TRUE(desktop.Screenshot(window, ArtifactsFolder() + "/trend-live.png"));
  EXPECT_EQ(Close(), 0);

  // Reopened, the whole recording: the same levels at the same heights (the same readings span
  // the same axis), up to the newest reading, which stands until now only while it is live.
  StartTrend(false, {recording},
             "Trend - " + std::filesystem::path(recording).filename().string());
  const std::vector<int> reopened = WaitForLevels(kSteps);
  ASSERT_EQ(reopened.size(), std::size_t(kSteps)) << ::testing::PrintToString(reopened);
  for (int i = 0; i < kSteps; ++i) EXPECT_NEAR(reopened[i], live[i], 1) << i;
  EXPECT_NEAR(Top(desktop.Capture(window)), live.back(), 1);
  const Pixels file = desktop.Capture(window);
  EXPECT_GT(CountColour(file, trend::colors::kPress), 0);
  EXPECT_GT(CountColour(file, trend::colors::kRelease), 0);
  EXPECT_TRUE(desktop.Screenshot(window, ArtifactsFolder() + "/trend-reopened.png"));
  EXPECT_EQ(Close(), 0);
}

TEST_F(TrendE2e, OpensWhatBoardctlWatchWroteInTheSameSandbox) {
  const std::string csv = File("watch.csv");
  constexpr int kReports = 6;
  // boardctl records first; trend opens its file once boardctl has ended.
  run = std::make_unique<PanelRun>(
      TREND_BINARY, true, std::vector<std::string>{csv},
      std::string(BOARDCTL_BINARY) + " watch -o csv --count " + std::to_string(kReports) + " > " +
          csv);
  // The first report may come before boardctl reads, and be sent again.
  SendUntilRecorded(csv, RampRaw(0));
  for (int step = 1; Rows(csv).size() < std::size_t(kReports); ++step) {
    std::this_thread::sleep_for(600ms);  // levels wide enough to tell apart
    const std::size_t had = Rows(csv).size();
    run->Ctl("temp board " + std::to_string(RampRaw(step)));
    ASSERT_TRUE(test_support::WaitUntil([&] { return Rows(csv).size() > had; }));
  }
  std::set<int> readings;
  for (const auto& row : Rows(csv)) readings.insert(Raw(row));
  const auto found = desktop.WaitForWindow(
      "Trend - " + std::filesystem::path(csv).filename().string(), 30s);
  ASSERT_TRUE(found) << run->process().Output();
  window = *found;

  // A level for each reading but the newest, which a file shows as the line's last rise.
  const std::vector<int> levels = WaitForLevels(readings.size() - 1);
  EXPECT_TRUE(desktop.Screenshot(window, ArtifactsFolder() + "/trend-boardctl-csv.png"));
  EXPECT_EQ(levels.size(), readings.size() - 1);
  EXPECT_TRUE(Rising(levels)) << ::testing::PrintToString(levels);
  EXPECT_LT(Top(desktop.Capture(window)), levels.back());
  EXPECT_NE(WaitForStatus("6 rows").find("6rows"), std::string::npos);
  EXPECT_EQ(Close(), 0);
}

TEST_F(TrendE2e, ARecordingThatCannotBeWrittenStopsWithAMessageWhileThePlotGoesOn) {
  // A file system of one page, full after a few dozen rows.
  const std::string folder = File("small");
  std::filesystem::create_directories(folder);
  const std::string recording = folder + "/rec.csv";
  StartTrend(true, {"--record", recording}, "Trend",
             "mount -t tmpfs -o size=4k tmpfs " + folder);
  // The file is inside the sandbox alone: the status line tells how the recording goes. Far more
  // rows than fit, in bursts until it stops.
  const std::string status = Squeeze(desktop.ReadUntil(
      window, StatusLine(),
      [](const std::string& t) { return Squeeze(t).find("stopped") != std::string::npos; }, 30s,
      false, [&] {
        for (int i = 0; i < 20; ++i) run->Ctl("temp board " + std::to_string(RampRaw(0)));
      }));
  EXPECT_NE(status.find("rec.csvstopped:nospaceleftondevice"), std::string::npos) << status;

  for (int step = 1; step <= 3; ++step) {
    run->Ctl("temp board " + std::to_string(RampRaw(step)));
    std::this_thread::sleep_for(600ms);
  }
  const std::vector<int> levels = WaitForLevels(4);
  EXPECT_EQ(levels.size(), 4u);
  EXPECT_TRUE(Rising(levels)) << ::testing::PrintToString(levels);
  EXPECT_TRUE(desktop.Screenshot(window, ArtifactsFolder() + "/trend-recording-stopped.png"));
  EXPECT_EQ(Close(), 0);
}

TEST_F(TrendE2e, ARecordingRefusedAtTheStartSaysSoAndThePlotGoesOn) {
  StartTrend(true, {"--record", "/dev/full"});
  const std::string status = WaitForStatus("cannot record");
  EXPECT_NE(status.find("cannotrecordto/dev/full:nospaceleftondevice"), std::string::npos)
      << status;
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        run->Ctl("temp board " + std::to_string(RampRaw(0)));
        return !Levels(desktop.Capture(window)).empty();
      },
      300ms));
  EXPECT_EQ(Close(), 0);
}

TEST_F(TrendE2e, MillionsOfRowsOpenWhileTheWindowKeepsAnswering) {
  const std::string csv = File("millions.csv");
  // Three million rows take several seconds to read, which leaves the test time to look at the
  // window while they are read, on a fast machine too.
  constexpr int kRows = 3'000'000;
  {
    std::ofstream out(csv);
    out << board::csv::Header() << "\n";
    const board::LogTime start{std::chrono::milliseconds(1'797'000'000'000)};
    for (int i = 0; i < kRows; ++i) {
      const std::uint16_t raw = static_cast<std::uint16_t>(400 + i / 30'000);  // a slow ramp
      const std::uint8_t bytes[] = {0, 1, static_cast<std::uint8_t>(raw & 0xFF),
                                    static_cast<std::uint8_t>(raw >> 8)};
      out << board::csv::Row(board::ReadReport(start + std::chrono::milliseconds(i), bytes))
          << "\n";
    }
  }
  // The key goes in as soon as the window is there, and the status line shows both the progress
  // and the pause while the file is still read.
  StartTrend(false, {csv});
  desktop.Key(window, "space");
  const std::string both = Squeeze(desktop.ReadUntil(window, StatusLine(), [](const std::string& t) {
    return Squeeze(t).find("paused") != std::string::npos;
  }, 30s));
  EXPECT_NE(both.find("reading"), std::string::npos) << both;
  EXPECT_NE(both.find("paused"), std::string::npos) << both;

  const std::string done = WaitForStatus("3,000,000 rows", 60s);
  EXPECT_NE(done.find("3,000,000rows"), std::string::npos) << done;
  EXPECT_TRUE(Rising(Levels(desktop.Capture(window))));
  EXPECT_EQ(Close(), 0);
}

TEST_F(TrendE2e, EveryWayOfClosingEndsItPromptlyWithZero) {
  const std::string recording = File("closing.csv");
  struct Way {
    const char* name;
    std::function<void()> close;
  };
  const auto signal = [this](int number) {
    return [this, number] { ::kill(desktop.Pid(window), number); };
  };
  const Way ways[] = {
      {"close button", [this] { desktop.Close(window); }},
      {"Alt+F4", [this] { desktop.Key(window, "alt+F4"); }},
      {"Ctrl+Q", [this] { desktop.Key(window, "ctrl+q"); }},
      {"SIGTERM", signal(SIGTERM)},
      {"SIGINT", signal(SIGINT)},
      {"SIGHUP", signal(SIGHUP)},
      // A file dialog runs a loop of its own.
      {"SIGTERM with the save dialog open",
       [this] {
         const int pid = desktop.Pid(window);
         desktop.Key(window, "ctrl+s");
         EXPECT_TRUE(desktop.WaitForWindow("Save the picture as", 30s));
         ::kill(pid, SIGTERM);
       }},
  };
  for (const Way& way : ways) {
    // Recording, so that the reader thread is busy with the board when the end comes.
    StartTrend(true, {"--record", recording});
    SendUntilRecorded(recording, RampRaw(0));
    ASSERT_GT(desktop.Pid(window), 0);
    way.close();
    EXPECT_EQ(run->WaitForExit(10s), 0) << way.name << "\n" << run->process().Output();
    EXPECT_TRUE(desktop.WindowsTitled("Trend").empty()) << way.name;
    run.reset();
  }
}

}  // namespace
}  // namespace e2e
