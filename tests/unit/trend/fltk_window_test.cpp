// trend's FLTK window over fake HID services: keys reach the commands their menu items name, the
// mouse scrolls the plot, and a saved picture is what the window shows.
#include <gtest/gtest.h>  // before FLTK, whose X11 headers define None

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "platform/notify/fake/fake_source.hpp"
#include "trend/fltk/window.hpp"

// After the project's headers, which Xlib's macros (Bool, None) would break.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/fl_draw.H>

namespace trend::fltk {
namespace {

using namespace std::chrono_literals;

Time Now() { return std::chrono::floor<Millis>(board::LogClock::now()); }

class FltkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    folder_ = std::filesystem::temp_directory_path() /
              ("trend_fltk_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    auto notices = std::make_unique<notify::FakeDeviceChangeSource>();
    notices_ = notices.get();
    app_ = std::make_unique<App>(Options{}, std::make_unique<LiveFeed>(std::move(notices)));
    app_->Start(Now());
    window_ = std::make_unique<MainWindow>(*app_);
    window_->Show();
    Settle();
  }
  void TearDown() override {
    window_.reset();
    app_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Lets the window draw and its timer run for a moment.
  static void Settle() {
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) Fl::wait(0.02);
    Fl::flush();
  }

  // A key pressed in the window, as FLTK hands it over from X.
  void Press(int key, int state = 0) {
    static char text[2];
    text[0] = key < 0x80 ? static_cast<char>(key) : 0;
    text[1] = 0;
    Fl::e_keysym = key;
    Fl::e_state = state;
    Fl::e_text = text;
    Fl::e_length = static_cast<int>(std::strlen(text));
    Fl::handle(FL_KEYBOARD, &window_->window());
  }

  // The pointer over the plot, `x` pixels from its left edge.
  void Mouse(int event, int x, int button = 0, int wheel = 0) {
    Fl_Widget& plot = window_->plot();
    Fl::e_x = Fl::e_x_root = plot.x() + x;
    Fl::e_y = Fl::e_y_root = plot.y() + plot.h() / 2;
    Fl::e_keysym = FL_Button + button;
    Fl::e_state = button == FL_LEFT_MOUSE ? FL_BUTTON1 : 0;
    Fl::e_dx = 0;
    Fl::e_dy = wheel;
    Fl::handle(event, &window_->window());
  }

  const Fl_Menu_Item* Item(const char* label) {
    const Fl_Menu_Item* items = window_->menu_bar().menu();
    for (int i = 0; i < window_->menu_bar().size(); ++i) {
      if (items[i].label() != nullptr && std::strcmp(items[i].label(), label) == 0) return &items[i];
    }
    return nullptr;
  }

  hidsys::FakeHidServices fake_;
  hidsys::ScopedSystem scope_{fake_};
  notify::FakeDeviceChangeSource* notices_ = nullptr;
  std::filesystem::path folder_;
  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(FltkWindowTest, KeysRunTheirMenuItemsCommandsTheMouseScrollsAndEscapeDoesNotClose) {
  struct Step {
    const char* what;
    int key;
    int state;
    std::function<bool(const App&)> holds;
  };
  const Step steps[] = {
      {"Left goes back and pauses", FL_Left, 0, [](const App& a) { return a.paused(); }},
      {"End follows the present", FL_End, 0, [](const App& a) { return !a.paused(); }},
      {"Space pauses", ' ', 0, [](const App& a) { return a.paused(); }},
      {"Space goes on", ' ', 0, [](const App& a) { return !a.paused(); }},
      {"Page Up goes a span back", FL_Page_Up, 0, [](const App& a) { return a.paused(); }},
      {"Right reaches the present", FL_Right, 0, [](const App& a) { return !a.paused(); }},
      {"Home goes to the start", FL_Home, 0, [](const App& a) { return a.paused(); }},
      {"5 shows everything", '5', 0, [](const App& a) { return a.span_index() == 4; }},
      {"1 shows 10 s", '1', 0, [](const App& a) { return a.span_index() == 0; }},
      {"Escape does nothing", FL_Escape, 0, [](const App& a) { return !a.quit_requested(); }},
  };
  for (const Step& step : steps) {
    Press(step.key, step.state);
    EXPECT_TRUE(step.holds(*app_)) << step.what;
  }
  EXPECT_TRUE(window_->window().shown());
  EXPECT_FALSE(window_->done());

  // The menus follow the commands: the span chosen, the pause checked.
  ASSERT_NE(Item("10 s"), nullptr);
  EXPECT_TRUE(Item("10 s")->value());
  EXPECT_FALSE(Item("All")->value());
  EXPECT_TRUE(Item("&Pause")->value());
  EXPECT_FALSE(Item("Show the &board")->active());

  // The plot's own input: a drag to the right goes back in time, the wheel on to the present.
  Press(FL_End);
  ASSERT_FALSE(app_->paused());
  Mouse(FL_PUSH, 200, FL_LEFT_MOUSE);
  Mouse(FL_DRAG, 260, FL_LEFT_MOUSE);
  Mouse(FL_RELEASE, 260, FL_LEFT_MOUSE);
  EXPECT_TRUE(app_->paused()) << "drag";
  for (int notch = 0; notch < 20 && app_->paused(); ++notch) Mouse(FL_MOUSEWHEEL, 200, 0, 1);
  EXPECT_FALSE(app_->paused()) << "wheel";

  Press('q', FL_CTRL);
  EXPECT_TRUE(window_->done());
}

TEST_F(FltkWindowTest, ThePictureIsWhatTheWindowShowsAtEverySize) {
  const auto board = fake_.AddBoard();
  notices_->Notify();
  ASSERT_TRUE(fake_.WaitForBlockedReads(1, 10s));
  for (std::uint16_t raw : {400, 480, 440, 560}) {
    fake_.QueueInput(board, {0x00, 0x01, static_cast<std::uint8_t>(raw & 0xFF),
                             static_cast<std::uint8_t>(raw >> 8)});
    std::this_thread::sleep_for(100ms);
  }
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (app_->board_history().Readings() < 4 && std::chrono::steady_clock::now() < give_up) {
    Fl::wait(0.02);
  }
  ASSERT_EQ(app_->board_history().Readings(), 4u);
  Press(' ');  // paused: the picture cannot move on between the two looks
  ASSERT_TRUE(app_->paused());

  for (const auto& [width, height] : {std::pair{900, 520}, std::pair{640, 360}}) {
    window_->window().resize(window_->window().x(), window_->window().y(), width, height);
    Settle();
    Fl_Widget& plot = window_->plot();
    // The plot takes all the room between the menu bar and the status line.
    EXPECT_EQ(plot.w(), width);
    EXPECT_EQ(plot.y(), window_->menu_bar().h());
    EXPECT_EQ(plot.y() + plot.h(), window_->status().y());
    EXPECT_EQ(window_->status().y() + window_->status().h(), height);

    std::vector<std::uint8_t> shown(static_cast<std::size_t>(plot.w()) * plot.h() * 3);
    window_->window().make_current();
    fl_read_image(shown.data(), plot.x(), plot.y(), plot.w(), plot.h());
    const std::vector<std::uint8_t> picture = window_->RenderPlot(plot.w(), plot.h());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) differing += shown[i] != picture[i];
    EXPECT_EQ(differing, 0u) << width << "x" << height;
  }

  // Saved, and not saved: the status line says which.
  const auto path = folder_ / "plot.png";
  window_->SavePicture(path.string());
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  EXPECT_NE(std::string(window_->status().label()).find("Picture saved to plot.png"),
            std::string::npos);
  window_->SavePicture((folder_ / "missing" / "plot.png").string());
  EXPECT_NE(std::string(window_->status().label()).find("Cannot save the picture"),
            std::string::npos)
      << window_->status().label();
}

}  // namespace
}  // namespace trend::fltk
