#include "platform/ui/win32/wake_window.hpp"

#include <windows.h>

namespace ui::win32 {

static_assert(WakeWindow::kMessage == WM_APP + 0x47);

struct WakeWindow::Procedure {
  static LRESULT CALLBACK Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lparam);
      ::SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    if (message != kMessage) return ::DefWindowProcA(window, message, wparam, lparam);
    if (auto* self = reinterpret_cast<WakeWindow*>(::GetWindowLongPtrA(window, GWLP_USERDATA))) {
      // Cleared first: a call handed over while these run posts a new message.
      self->pending_ = false;
      self->serve_();
    }
    return 0;
  }
};

WakeWindow::WakeWindow(std::function<void()> serve) : serve_(std::move(serve)) {
  WNDCLASSEXA wake_class{};
  wake_class.cbSize = sizeof wake_class;
  wake_class.lpfnWndProc = Procedure::Handle;
  wake_class.hInstance = ::GetModuleHandleA(nullptr);
  wake_class.lpszClassName = "UiWakeWindow";
  ::RegisterClassExA(&wake_class);  // fails harmlessly when an earlier one registered it
  window_ = ::CreateWindowExA(0, wake_class.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, wake_class.hInstance, this);
}

WakeWindow::~WakeWindow() {
  if (window_) ::DestroyWindow(window_);
}

void WakeWindow::Wake() {
  // A wake that cannot be posted is not outstanding.
  if (window_ && !pending_.exchange(true) && !::PostMessageA(window_, kMessage, 0, 0)) {
    pending_ = false;
  }
}

}  // namespace ui::win32
