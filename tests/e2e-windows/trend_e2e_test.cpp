// Trend.exe against the board stand-in: what it draws, read from the window's pixels on screen
// (the plot's colours are fixed), and what it records, read back from the file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/report_log.hpp"
#include "tests/e2e-windows/panel.hpp"
#include "tests/wait_until.hpp"
#include "trend/plot.hpp"

namespace e2e_windows {
namespace {

using trend::Rgb;
namespace colors = trend::colors;

// What the plot window shows, as captured from the screen.
struct Picture {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;  // rows, top first

  Rgb At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  int Count(Rgb colour) const {
    return static_cast<int>(std::count(pixels.begin(), pixels.end(), colour));
  }
  // For each column, the highest (smallest y) pixel of `colour`, if any.
  std::vector<std::optional<int>> Tops(Rgb colour) const {
    std::vector<std::optional<int>> tops(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
      for (int y = 0; y < height && !tops[static_cast<std::size_t>(x)]; ++y) {
        if (At(x, y) == colour) tops[static_cast<std::size_t>(x)] = y;
      }
    }
    return tops;
  }
};

// Whether the line, read left to right, only ever rises or holds, rises by `at_least` pixels in
// all, and in at least `steps` columns. The line is two pixels wide, its second pixel to the
// lower right: the column after a rise may top out a pixel lower.
bool Rises(const Picture& picture, int at_least, int steps, std::string& seen) {
  constexpr int kWidth = 1;
  std::vector<int> tops;
  for (const auto& top : picture.Tops(colors::kLine)) {
    if (top) tops.push_back(*top);
  }
  seen = std::to_string(tops.size()) + " columns of line";
  if (tops.size() < 2) return false;
  int rising = 0;
  for (std::size_t i = 1; i < tops.size(); ++i) {
    if (tops[i] > tops[i - 1] + kWidth) {
      seen += ", falls from y " + std::to_string(tops[i - 1]) + " to " + std::to_string(tops[i]);
      return false;
    }
    rising += tops[i] < tops[i - 1] - kWidth;
  }
  seen += ", from y " + std::to_string(tops.front()) + " to " + std::to_string(tops.back()) +
          " rising in " + std::to_string(rising);
  return tops.front() - tops.back() >= at_least && rising >= steps;
}

std::vector<board::LoggedReport> ReadRecording(const std::filesystem::path& path) {
  std::vector<board::LoggedReport> reports;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto report = board::csv::ParseRow(line)) reports.push_back(std::move(*report));
  }
  return reports;
}

std::optional<std::uint16_t> RawOf(const board::LoggedReport& report) {
  if (!report.temperature) return std::nullopt;
  return report.temperature->bits;
}

class TrendE2e : public PanelTest {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("trend_e2e_" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    PanelTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The plot window's client area as it is on screen now.
  Picture CapturePlot() const {
    Picture picture;
    HWND plot = ::FindWindowExA(window, nullptr, "Trend.Plot", nullptr);
    RECT client{};
    if (!plot || !::GetClientRect(plot, &client) || client.right <= 0 || client.bottom <= 0) {
      return picture;
    }
    POINT origin{0, 0};
    ::ClientToScreen(plot, &origin);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = client.right;
    info.bmiHeader.biHeight = -client.bottom;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap) {
      HGDIOBJ old = ::SelectObject(memory, bitmap);
      if (::BitBlt(memory, 0, 0, client.right, client.bottom, screen, origin.x, origin.y,
                   SRCCOPY)) {
        ::GdiFlush();
        picture.width = client.right;
        picture.height = client.bottom;
        const auto* pixel = static_cast<const std::uint32_t*>(bits);
        for (int i = 0; i < picture.width * picture.height; ++i) {
          const std::uint32_t p = pixel[i];  // 0x00RRGGBB
          picture.pixels.push_back({static_cast<std::uint8_t>(p >> 16),
                                    static_cast<std::uint8_t>(p >> 8),
                                    static_cast<std::uint8_t>(p)});
        }
      }
      ::SelectObject(memory, old);
      ::DeleteObject(bitmap);
    }
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return picture;
  }

  std::string StatusText() const {
    HWND status = ::FindWindowExA(window, nullptr, "msctls_statusbar32", nullptr);
    return status ? Text(status) : "<no status bar>";
  }

  // Sends a board command and waits until the recording holds `rows` reports.
  bool SendAndRecord(const std::string& command, std::size_t rows) {
    board->Ctl(command);
    return test_support::WaitUntil([&] { return ReadRecording(recording_).size() >= rows; });
  }

  std::filesystem::path folder_;
  std::filesystem::path recording_;
};

TEST_F(TrendE2e, DrawsAndRecordsARampAPressAndAReleaseAndEndsWithZeroOnClose) {
  recording_ = folder_ / "ramp.csv";
  Start(TREND_EXE, "Trend", true, "--record \"" + recording_.string() + "\"");

  // The first report may come before the reader reads: send the first value until it is taken.
  constexpr std::uint16_t kFirst = 320;  // 20 degC
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        board->Ctl("temp board " + std::to_string(kFirst));
        return !ReadRecording(recording_).empty();
      },
      std::chrono::milliseconds(200)))
      << "nothing recorded; status: " << StatusText();
  // Copies of the first value that were sent while the test waited may still come.
  std::size_t rows = 0;
  const auto settled = [&] {
    const std::size_t now = ReadRecording(recording_).size();
    const bool steady = now == rows;
    rows = now;
    return steady;
  };
  test_support::WaitUntil(settled, std::chrono::milliseconds(500));
  std::vector<std::uint16_t> ramp;

  // A rising ramp, one value after another has been taken, so that it spreads over columns.
  for (std::uint16_t raw = kFirst + 16; raw <= 640; raw += 16) {
    ramp.push_back(raw);
    ASSERT_TRUE(SendAndRecord("temp board " + std::to_string(raw), ++rows)) << raw;
  }
  // Buttons: the first report sets the state, then button 3 goes down and comes up.
  ASSERT_TRUE(SendAndRecord("buttons board 0x3F", ++rows));
  ASSERT_TRUE(SendAndRecord("press board 3", ++rows));
  ASSERT_TRUE(SendAndRecord("release board 3", ++rows));

  Picture picture;
  std::string line;
  const bool drawn = test_support::WaitUntil([&] {
    picture = CapturePlot();
    return picture.width > 0 && Rises(picture, picture.height / 4, 3, line) &&
           picture.Count(colors::kPress) > 0 && picture.Count(colors::kRelease) > 0;
  });
  Screenshot("trend-ramp");
  ASSERT_GT(picture.width, 0) << "no plot window";
  EXPECT_TRUE(drawn) << "line: " << line << "; press pixels " << picture.Count(colors::kPress)
                     << ", release pixels " << picture.Count(colors::kRelease);
  // Press above release, in the third button's row of marks.
  const auto presses = picture.Tops(colors::kPress), releases = picture.Tops(colors::kRelease);
  const auto press = std::find_if(presses.begin(), presses.end(), [](auto y) { return y; });
  const auto release = std::find_if(releases.begin(), releases.end(), [](auto y) { return y; });
  if (press != presses.end() && release != releases.end()) {
    EXPECT_LT(**press, **release);
  }

  const std::string rows_text = std::to_string(rows) + " rows";
  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return StatusText().find("recording to ramp.csv: " + rows_text) != std::string::npos; }))
      << StatusText();
  EXPECT_EQ(Close(), std::optional<DWORD>(0));

  // Every report, in order, with its values: the first value as often as it was taken, the ramp,
  // then the buttons (bit k - 1 for button k, set while it is up).
  const auto reports = ReadRecording(recording_);
  ASSERT_EQ(reports.size(), rows);
  std::size_t at = 0;
  while (at < reports.size() && RawOf(reports[at]) == kFirst) ++at;
  ASSERT_GE(at, 1u);
  ASSERT_EQ(reports.size() - at, ramp.size() + 3);
  for (const std::uint16_t raw : ramp) {
    const auto& report = reports[at++];
    EXPECT_EQ(report.kind, board::LoggedKind::kTemperature);
    EXPECT_EQ(RawOf(report), raw);
    EXPECT_EQ(report.Celsius(), raw / 16.0);
  }
  const board::ButtonStates all_up{true, true, true, true, true, true};
  board::ButtonStates third_down = all_up;
  third_down[2] = false;
  for (const auto& expected : {all_up, third_down, all_up}) {
    const auto& report = reports[at++];
    EXPECT_EQ(report.kind, board::LoggedKind::kButtons);
    EXPECT_EQ(report.buttons_up, expected);
  }
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_LE(reports[i - 1].time, reports[i].time) << "row " << i;
  }
}

TEST_F(TrendE2e, ShowsARecordingNamedOnTheCommandLineAndEndsWithZeroOnLogOff) {
  // Ten readings a second apart, rising, with a line in the middle that is no report.
  const auto start = std::chrono::floor<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - std::chrono::minutes(5));
  const std::filesystem::path path = folder_ / "night.csv";
  {
    std::ofstream file(path);
    file << board::csv::Header() << "\n";
    for (int i = 0; i < 10; ++i) {
      const std::uint16_t raw = static_cast<std::uint16_t>(320 + 32 * i);
      const std::uint8_t bytes[] = {0x00, 0x01, static_cast<std::uint8_t>(raw & 0xFF),
                                    static_cast<std::uint8_t>(raw >> 8)};
      file << board::csv::Row(board::ReadReport(start + std::chrono::seconds(i), bytes)) << "\n";
      if (i == 4) file << "not,a,report\n";
    }
  }
  Start(TREND_EXE, "Trend - night.csv", false, "\"" + path.string() + "\"");

  Picture picture;
  std::string line;
  EXPECT_TRUE(test_support::WaitUntil([&] {
    picture = CapturePlot();
    return picture.width > 0 && Rises(picture, picture.height / 4, 9, line);
  })) << "line: " << line;
  EXPECT_TRUE(test_support::WaitUntil([&] {
    return StatusText().find("night.csv: 10 rows; line 7 is not a report row") != std::string::npos;
  })) << StatusText();
  Screenshot("trend-file");

  RequestClose(CloseWay::kEndSession);
  EXPECT_EQ(WaitForExit(test_support::kPatience), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace e2e_windows
