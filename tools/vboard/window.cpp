#include "tools/vboard/window.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Light_Button.H>
#include <FL/Fl_Value_Slider.H>
#include <FL/x.H>
#undef Status  // Xlib's macro would hide Board::Status
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>

namespace vboard {
namespace {

constexpr double kLivePeriod = 1.0;  // seconds between temperature reports while "live"

// A push button that reports being pressed and let go, so that holding it holds the board's
// button down.
class HoldButton : public Fl_Button {
 public:
  HoldButton(int x, int y, int w, int h, const char* label, std::function<void(bool)> changed)
      : Fl_Button(x, y, w, h, label), changed_(std::move(changed)) {}
  int handle(int event) override {
    if (event == FL_PUSH) changed_(true);
    if (event == FL_RELEASE) changed_(false);
    return Fl_Button::handle(event);
  }

 private:
  std::function<void(bool)> changed_;
};

}  // namespace

struct BoardWindow::Widgets {
  Widgets(Board& b, std::string name) : board(b), device(std::move(name)) {}

  Board& board;
  std::string device;
  std::unique_ptr<Fl_Double_Window> window;
  Fl_Light_Button* plugged = nullptr;
  Fl_Box* status = nullptr;
  std::array<Fl_Box*, 6> lamps{};
  std::array<std::string, 6> lamp_labels;
  Fl_Value_Slider* temperature = nullptr;
  Fl_Check_Button* live = nullptr;
  std::string status_text;
  std::minstd_rand noise{12345};

  // What the board's watcher, which outlives the window and runs on any thread, may touch.
  struct Shared {
    std::atomic<bool> alive{true};
    std::atomic<bool> refresh_queued{false};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  static void LiveTick(void* data) {
    auto& self = *static_cast<Widgets*>(data);
    if (self.live->value() != 0) self.SendTemperature(static_cast<int>(self.noise() % 5) - 2);
    Fl::repeat_timeout(kLivePeriod, LiveTick, data);
  }

  void SendTemperature(int jitter) {
    board.SendTemperature(device, static_cast<int>(std::lround(temperature->value() * 16)) + jitter);
  }

  void Refresh() {
    shared->refresh_queued = false;
    const auto status_now = board.Status(device);
    if (!status_now) {
      plugged->value(0);
      status->copy_label("unplugged");
      return;
    }
    plugged->value(status_now->plugged ? 1 : 0);
    const std::uint8_t leds =
        status_now->last_output && status_now->last_output->size() >= 2 ? (*status_now->last_output)[1] : 0;
    for (int k = 0; k < 6; ++k) {
      const bool on = status_now->plugged && ((leds >> k) & 1) != 0;
      lamps[k]->color(on ? FL_RED : fl_rgb_color(70, 30, 30));
      lamps[k]->redraw();
    }
    status_text = status_now->plugged ? "hidraw" + std::to_string(status_now->hidraw) : "unplugged";
    if (status_now->plugged && status_now->opens >= 0) {
      status_text += ", " + std::to_string(status_now->opens) + " open";
    }
    if (status_now->last_output) status_text += ", got " + ToHex(*status_now->last_output);
    status->copy_label(status_text.c_str());
  }
};

BoardWindow::BoardWindow(Board& board, std::string device)
    : widgets_(std::make_unique<Widgets>(board, std::move(device))) {}

BoardWindow::~BoardWindow() {
  widgets_->shared->alive = false;
  Fl::remove_timeout(Widgets::LiveTick, widgets_.get());
}

std::string BoardWindow::Open(const std::string& title, const std::optional<Account>& user) {
  // FLTK reads its options once, from its system-wide preferences first, and writes that file
  // back wherever it may (as root: /etc/fltk). Read them now as the user the window is for, with
  // this thread's file rights alone, so that a vboard run as root leaves no file behind.
  if (user && ::geteuid() == 0) {
    const FileRightsOf rights(*user);
    Fl::option(Fl::OPTION_VISIBLE_FOCUS);
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return "cannot open the window: no X display" +
           (name != nullptr ? " at DISPLAY=" + std::string(name) : std::string(" (DISPLAY is not set)"));
  }
  fl_open_display(display);
  Fl::lock();  // lets other threads wake the loop with Fl::awake

  Widgets& w = *widgets_;
  // Top left, out of the way of the panels, which centre themselves.
  w.window = std::make_unique<Fl_Double_Window>(40, 40, 370, 230);
  w.window->copy_label(title.c_str());
  w.plugged = new Fl_Light_Button(10, 10, 100, 25, "Plugged");
  w.plugged->callback(
      [](Fl_Widget* button, void* data) {
        auto& self = *static_cast<Widgets*>(data);
        if (static_cast<Fl_Light_Button*>(button)->value() == 0) {
          self.board.Unplug(self.device);
        } else if (self.board.Status(self.device)) {
          self.board.Replug(self.device);
        } else {
          DeviceConfig config;
          config.name = self.device;
          self.board.Plug(config);
        }
        self.Refresh();
      },
      &w);
  w.status = new Fl_Box(115, 10, 250, 25);
  w.status->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);

  for (int k = 0; k < 6; ++k) {
    w.lamp_labels[k] = "LED " + std::to_string(k + 1);
    w.lamps[k] = new Fl_Box(FL_OVAL_BOX, 22 + 58 * k, 50, 30, 30, w.lamp_labels[k].c_str());
    w.lamps[k]->align(FL_ALIGN_BOTTOM);
  }
  auto* buttons = new Fl_Box(10, 105, 350, 15, "Buttons (held = down)");
  buttons->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  static const char* const kButtonLabels[] = {"1", "2", "3", "4", "5", "6"};
  for (int k = 0; k < 6; ++k) {
    new HoldButton(15 + 58 * k, 122, 45, 30, kButtonLabels[k], [&w, k](bool down) {
      w.board.SetButton(w.device, k + 1, down);
    });
  }
  w.temperature = new Fl_Value_Slider(10, 180, 270, 25, "Temperature (\xC2\xB0" "C)");
  w.temperature->type(FL_HOR_NICE_SLIDER);
  w.temperature->align(FL_ALIGN_TOP_LEFT);
  w.temperature->bounds(-55, 125);
  w.temperature->step(1.0 / 16);
  w.temperature->precision(2);
  w.temperature->textsize(12);
  if (auto status = w.board.Status(w.device)) w.temperature->value(status->temperature_raw / 16.0);
  w.temperature->callback([](Fl_Widget*, void* data) { static_cast<Widgets*>(data)->SendTemperature(0); },
                          &w);
  w.live = new Fl_Check_Button(290, 180, 75, 25, "Live");
  w.live->tooltip("Send the temperature every second, with a little sensor noise");
  w.live->value(1);
  w.window->end();

  Fl::add_timeout(kLivePeriod, Widgets::LiveTick, &w);

  // An awake queued for a window that is gone is never run: no loop runs after it.
  w.board.Watch([shared = w.shared, widgets = &w] {
    if (!shared->alive || shared->refresh_queued.exchange(true)) return;
    Fl::awake([](void* data) { static_cast<Widgets*>(data)->Refresh(); }, widgets);
  });
  w.Refresh();
  w.window->show();
  return {};
}

void BoardWindow::Run() {
  if (widgets_->window) Fl::run();
}

void BoardWindow::Close() {
  Fl::awake([](void* data) { static_cast<Widgets*>(data)->window->hide(); }, widgets_.get());
}

}  // namespace vboard
