#include <functional>
#include <string_view>

#include "platform/forms/backend.hpp"
#include "platform/forms/win32/win32_window.hpp"
#include "platform/ui/win32/wake_window.hpp"

namespace forms {
namespace {

// ProcessMessages() hands back to the application loop after this many messages, so that a steady
// stream of posts cannot keep it from seeing that the application was terminated.
constexpr int kMessagesPerPass = 256;

class Win32Backend final : public Backend {
 public:
  // The wake window's message is dispatched by every loop on the UI thread, the modal ones of a
  // move, a size or a message box included.
  Win32Backend() : wake_([this] {
    if (serve_) serve_();
  }) {}

  Win32Backend(const Win32Backend&) = delete;
  Win32Backend& operator=(const Win32Backend&) = delete;

  void Wake() override { wake_.Wake(); }

  // Returns once a message was sent to or posted for the thread, and has been handled.
  void WaitMessage() override {
    MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    ProcessMessages();
  }

  void ProcessMessages() override {
    MSG message;
    for (int handled = 0;
         handled < kMessagesPerPass && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
         ++handled) {
      // Tab, the arrow keys and the space bar move between and switch a form's controls.
      HWND form = GetAncestor(message.hwnd, GA_ROOT);
      if (form && IsFormWindow(form) && IsDialogMessageA(form, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }

  void ServeHandOversWith(std::function<void()> serve) override { serve_ = std::move(serve); }

  std::unique_ptr<FormPeer> CreateWindow(TForm& form) override {
    return win32::MakeFormWindow(form, gdi_);
  }

  TSize TextExtent(const TFont& font, std::string_view text) override {
    HDC screen = GetDC(nullptr);
    HGDIOBJ old_font = SelectObject(screen, gdi_.Font(font));
    SIZE extent{};
    GetTextExtentPoint32A(screen, text.data(), static_cast<int>(text.size()), &extent);
    if (text.empty()) {
      TEXTMETRICA metrics{};
      GetTextMetricsA(screen, &metrics);
      extent.cy = metrics.tmHeight;
    }
    SelectObject(screen, old_font);
    ReleaseDC(nullptr, screen);
    return {static_cast<int>(extent.cx), static_cast<int>(extent.cy)};
  }

 private:
  static bool IsFormWindow(HWND window) {
    char name[sizeof win32::kFormWindowClass + 1] = {};
    return GetClassNameA(window, name, sizeof name) > 0 &&
           std::string_view(name) == win32::kFormWindowClass;
  }

  win32::GdiCache gdi_;
  std::function<void()> serve_;
  ui::win32::WakeWindow wake_;
};

}  // namespace

std::unique_ptr<Backend> MakePlatformBackend() { return std::make_unique<Win32Backend>(); }

}  // namespace forms
