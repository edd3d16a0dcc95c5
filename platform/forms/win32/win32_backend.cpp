#include <atomic>
#include <functional>
#include <string_view>

#include "platform/forms/backend.hpp"
#include "platform/forms/win32/win32_window.hpp"

namespace forms {
namespace {

constexpr UINT kWakeMessage = WM_APP;
// ProcessMessages() hands back to the application loop after this many messages, so that a steady
// stream of posts cannot keep it from seeing that the application was terminated.
constexpr int kMessagesPerPass = 256;

class Win32Backend final : public Backend {
 public:
  Win32Backend() {
    // A message-only window of the UI thread: what is posted to it is dispatched by every loop
    // on that thread, the modal ones of a move, a size or a message box included.
    WNDCLASSEXA wake_class{};
    wake_class.cbSize = sizeof wake_class;
    wake_class.lpfnWndProc = WakeProc;
    wake_class.hInstance = GetModuleHandleA(nullptr);
    wake_class.lpszClassName = "FormsWake";
    RegisterClassExA(&wake_class);  // fails harmlessly when an earlier backend registered it
    wake_window_ = CreateWindowExA(0, wake_class.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, wake_class.hInstance, this);
  }

  ~Win32Backend() override {
    if (wake_window_) DestroyWindow(wake_window_);
  }

  Win32Backend(const Win32Backend&) = delete;
  Win32Backend& operator=(const Win32Backend&) = delete;

  // Many handed-over calls may arrive between two dispatches; one wake message serves them all.
  void Wake() override {
    if (wake_pending_.exchange(true)) return;
    if (!wake_window_ || !PostMessageA(wake_window_, kWakeMessage, 0, 0)) wake_pending_ = false;
  }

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

  static LRESULT CALLBACK WakeProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      SetWindowLongPtrA(
          window, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams));
    }
    if (message == kWakeMessage) {
      if (auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrA(window, GWLP_USERDATA))) {
        // Cleared first: a call handed over while these run posts a new wake message.
        self->wake_pending_ = false;
        if (self->serve_) self->serve_();
      }
      return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
  }

  win32::GdiCache gdi_;
  HWND wake_window_ = nullptr;
  std::atomic<bool> wake_pending_ = false;
  std::function<void()> serve_;
};

}  // namespace

std::unique_ptr<Backend> MakePlatformBackend() { return std::make_unique<Win32Backend>(); }

}  // namespace forms
