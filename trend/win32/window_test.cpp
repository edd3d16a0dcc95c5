// Trend's window in-process over fake HID services: what it shows is App's, what the user does
// reaches App, and each way of ending it ends its loop. The window stays hidden.
#include "trend/win32/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "platform/notify/fake/fake_source.hpp"
#include "trend/win32/menus.hpp"
#include "trend/win32/utf.hpp"

namespace trend::win32 {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Temperature(std::uint16_t raw) {
  return {0x00, 0x01, static_cast<std::uint8_t>(raw & 0xFF), static_cast<std::uint8_t>(raw >> 8)};
}

std::wstring WindowText(HWND window) {
  wchar_t text[512] = L"";
  ::GetWindowTextW(window, text, 512);
  return text;
}

// The item of `command` in the window's menu bar: its text and whether it is checked.
struct ShownItem {
  std::wstring text;
  bool checked = false;
};
std::optional<ShownItem> FindItem(HWND frame, const Command& command) {
  HMENU bar = ::GetMenu(frame);
  const auto number = CommandNumber(command);
  for (int i = 0; i < ::GetMenuItemCount(bar); ++i) {
    HMENU popup = ::GetSubMenu(bar, i);
    wchar_t text[128] = L"";
    if (::GetMenuStringW(popup, *number, text, 128, MF_BYCOMMAND) > 0) {
      return ShownItem{text, (::GetMenuState(popup, *number, MF_BYCOMMAND) & MF_CHECKED) != 0};
    }
  }
  return std::nullopt;
}

// The pixels of a plot-sized picture.
std::vector<std::uint8_t> Pixels(SIZE size, const std::function<void(HDC)>& draw) {
  Bitmap picture(size.cx, size.cy);
  if (!picture.ok()) return {};
  draw(picture.dc());
  return picture.Rgb();
}

class TrendWindowTest : public ::testing::Test {
 protected:
  TrendWindowTest() {
    auto notices = std::make_unique<notify::FakeDeviceChangeSource>();
    notices_ = notices.get();
    app_ = std::make_unique<App>(Options{}, std::make_unique<LiveFeed>(std::move(notices)));
    app_->Start(Now());
  }
  ~TrendWindowTest() override {
    window_.reset();
    app_.reset();
    // The quit request of a window destroyed here, not by its loop.
    MSG quit;
    ::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  }

  void Open() {
    window_ = std::make_unique<MainWindow>(*app_);
    ASSERT_TRUE(window_->Create(SW_HIDE));
  }

  // Serves the window's messages until `done` holds; false after a minute.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::wstring Status() const { return WindowText(window_->status()); }
  SIZE PlotSize() const {
    RECT client{};
    ::GetClientRect(window_->plot(), &client);
    return {client.right, client.bottom};
  }
  void Send(UINT message, WPARAM wparam, LPARAM lparam = 0) {
    ::SendMessageW(window_->frame(), message, wparam, lparam);
  }
  void Run(const Command& command) { Send(WM_COMMAND, *CommandNumber(command)); }

  hidsys::FakeHidServices fake_;
  hidsys::ScopedSystem scope_{fake_};
  notify::FakeDeviceChangeSource* notices_ = nullptr;
  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(TrendWindowTest, MenusStatusAndTitleAreApps) {
  Open();
  EXPECT_EQ(WindowText(window_->frame()), L"Trend");
  HMENU bar = ::GetMenu(window_->frame());
  const auto menus = app_->Menus();
  ASSERT_EQ(::GetMenuItemCount(bar), static_cast<int>(menus.size()));
  EXPECT_EQ(FindItem(window_->frame(), {CommandId::kSavePicture})->text,
            L"Save &picture...\tCtrl+S");
  EXPECT_TRUE(FindItem(window_->frame(), {CommandId::kSpan, 1})->checked);
  EXPECT_EQ(Status(), Widen(app_->StatusText()));

  // A command from the menu reaches App, and the menu bar shows what it changed.
  Run({CommandId::kSpan, 0});
  EXPECT_EQ(app_->span_index(), 0);
  EXPECT_TRUE(FindItem(window_->frame(), {CommandId::kSpan, 0})->checked);
  EXPECT_FALSE(FindItem(window_->frame(), {CommandId::kSpan, 1})->checked);

  // The timer brings in what the board sends, and the status line follows.
  const auto board = fake_.AddBoard();
  notices_->Notify();
  EXPECT_TRUE(PumpUntil([&] { return Status().find(L"Board") != std::wstring::npos; }))
      << Narrow(Status());
  EXPECT_TRUE(PumpUntil([&] { return fake_.WaitForBlockedReads(1, 10ms); }));
  fake_.QueueInput(board, Temperature(400));
  EXPECT_TRUE(PumpUntil([&] { return app_->board_history().Readings() >= 1; }));
  EXPECT_TRUE(PumpUntil([&] { return Status() == Widen(app_->StatusText()); }));
}

TEST_F(TrendWindowTest, ThePlotIsAppsDrawingAtThePlotsSize) {
  Open();
  const auto board = fake_.AddBoard();
  notices_->Notify();
  ASSERT_TRUE(PumpUntil([&] { return fake_.WaitForBlockedReads(1, 10ms); }));
  for (std::uint16_t raw = 320; raw <= 640; raw += 32) fake_.QueueInput(board, Temperature(raw));
  ASSERT_TRUE(PumpUntil([&] { return app_->board_history().Readings() >= 11; }));
  ASSERT_TRUE(PumpUntil([&] { return true; }));  // one more tick has drawn them

  const SIZE size = PlotSize();
  ASSERT_GT(size.cx, 200);
  ASSERT_GT(size.cy, 100);
  // Nothing is served between the two, so App shows the same moment to both.
  const auto shown = Pixels(size, [&](HDC dc) {
    ::SendMessageW(window_->plot(), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
  });
  GdiFonts fonts;
  const auto drawn = Pixels(size, [&](HDC dc) {
    GdiCanvas canvas(dc, fonts);
    app_->Draw(canvas, size.cx, size.cy);
  });
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shown == drawn) << "the window shows something other than App's drawing";
  std::size_t line = 0;
  for (std::size_t i = 0; i + 2 < shown.size(); i += 3) {
    line += Rgb{shown[i], shown[i + 1], shown[i + 2]} == colors::kLine;
  }
  EXPECT_GT(line, 0u) << "no temperature line";
}

TEST_F(TrendWindowTest, WheelAndDragScrollBackInTime) {
  Open();
  // Later than the present there is nothing: the plot keeps following it.
  Send(WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA));
  EXPECT_FALSE(app_->paused());
  // Half a notch waits for the other half.
  Send(WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA / 2));
  EXPECT_FALSE(app_->paused());
  Send(WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA / 2));
  EXPECT_TRUE(app_->paused());
  EXPECT_TRUE(FindItem(window_->frame(), {CommandId::kPause})->checked);

  Run({CommandId::kToPresent});
  ASSERT_FALSE(app_->paused());
  HWND plot = window_->plot();
  ::SendMessageW(plot, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(300, 100));
  ::SendMessageW(plot, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(260, 100));  // later: nothing
  EXPECT_FALSE(app_->paused());
  ::SendMessageW(plot, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(340, 100));
  EXPECT_TRUE(app_->paused());
  ::SendMessageW(plot, WM_LBUTTONUP, 0, MAKELPARAM(340, 100));
  Run({CommandId::kToPresent});
  ::SendMessageW(plot, WM_MOUSEMOVE, 0, MAKELPARAM(400, 100));  // no button held: no drag
  EXPECT_FALSE(app_->paused());
}

TEST_F(TrendWindowTest, SavesThePlotAsAPngOrSaysWhyNot) {
  Open();
  const auto folder = std::filesystem::temp_directory_path() /
                      ("trend_window_test_" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "plot.png").string();
  window_->SavePicture(path);
  EXPECT_NE(Status().find(L"Picture saved to plot.png"), std::wstring::npos) << Narrow(Status());

  std::ifstream file(path, std::ios::binary);
  unsigned char head[24] = {};
  file.read(reinterpret_cast<char*>(head), sizeof head);
  ASSERT_TRUE(file) << "no PNG written";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head + 1), 3), "PNG");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head + 12), 4), "IHDR");
  const auto big_endian = [&](int at) {
    return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
  };
  EXPECT_EQ(big_endian(16), PlotSize().cx);
  EXPECT_EQ(big_endian(20), PlotSize().cy);
  file.close();

  window_->SavePicture((folder / "missing" / "plot.png").string());
  EXPECT_NE(Status().find(L"Cannot save the picture"), std::wstring::npos) << Narrow(Status());
  std::filesystem::remove_all(folder);
}

TEST_F(TrendWindowTest, EachWayOfEndingEndsTheLoop) {
  struct Way {
    const char* name;
    UINT message;
    WPARAM wparam;
  };
  const Way ways[] = {
      {"close button, Alt+F4, taskkill", WM_CLOSE, 0},
      {"log-off", WM_ENDSESSION, TRUE},
      {"File > Quit", WM_COMMAND, *CommandNumber({CommandId::kQuit})},
  };
  for (const Way& way : ways) {
    Open();
    HWND frame = window_->frame();
    // A session that goes on after all ends nothing.
    Send(WM_ENDSESSION, FALSE);
    ASSERT_TRUE(::IsWindow(frame)) << way.name;
    ::PostMessageW(frame, way.message, way.wparam, 0);
    window_->Run();  // returns once the window is gone
    EXPECT_FALSE(::IsWindow(frame)) << way.name;
    EXPECT_EQ(window_->frame(), nullptr) << way.name;
  }
}

}  // namespace
}  // namespace trend::win32
