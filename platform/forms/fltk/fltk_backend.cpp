#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/forms/backend.hpp"
#include "platform/forms/fltk/fltk_window.hpp"

namespace forms {
namespace {

// Long enough to mean "until something happens": Fl::wait() without an argument returns at once
// while no window is shown.
constexpr double kWaitForever = 1e20;

class FltkBackend final : public Backend {
 public:
  FltkBackend() {
    // Fl::awake() works once FLTK's lock was taken on the UI thread; it is taken once per process
    // and FLTK's wait releases it while it waits.
    static std::once_flag locked;
    std::call_once(locked, [] { Fl::lock(); });
  }

  // Many handed-over calls may arrive between two waits; one awake message serves them all.
  void Wake() override {
    if (!wake_pending_.exchange(true)) Fl::awake();
  }

  void WaitMessage() override {
    Fl::wait(kWaitForever);
    wake_pending_ = false;
  }

  void ProcessMessages() override {
    Fl::check();
    wake_pending_ = false;
  }

  std::unique_ptr<FormPeer> CreateWindow(TForm& form) override {
    return fltk::MakeFormWindow(form);
  }

  TSize TextExtent(const TFont& font, std::string_view text) override {
    fl_open_display();
    fl_font(fltk::FlFont(font), font.Height);
    const std::string utf8 = fltk::Latin1ToUtf8(text);
    return {static_cast<int>(std::ceil(fl_width(utf8.c_str()))), fl_height()};
  }

 private:
  std::atomic<bool> wake_pending_ = false;
};

}  // namespace

std::unique_ptr<Backend> MakePlatformBackend() { return std::make_unique<FltkBackend>(); }

}  // namespace forms
