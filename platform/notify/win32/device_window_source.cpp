#include "platform/notify/win32/device_window_source.hpp"

// clang-format off
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <system_error>
#include <utility>

namespace notify {
namespace {

// The interface class of HID devices.
constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Per window: the source's callback and the registration for interface notices.
struct WindowState {
  const DeviceChangeSource::Callback* rescan;
  HDEVNOTIFY interfaces = nullptr;
};

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    SetWindowLongPtrA(
        window, GWLP_USERDATA,
        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams));
  }
  auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  switch (message) {
    case WM_DEVICECHANGE:
      if (state && (wparam == DBT_DEVNODES_CHANGED || wparam == DBT_DEVICEARRIVAL ||
                    wparam == DBT_DEVICEREMOVECOMPLETE)) {
        (*state->rescan)();
      }
      return TRUE;
    case WM_CLOSE:  // from outside: the window goes when the source stops
      return 0;
    case WM_DESTROY:
      if (state && state->interfaces) UnregisterDeviceNotification(state->interfaces);
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

}  // namespace

DeviceWindowSource::~DeviceWindowSource() { Stop(); }

bool DeviceWindowSource::Start(Callback rescan) {
  if (thread_.joinable()) return false;
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stop_ == nullptr) return false;
  rescan_ = std::move(rescan);
  std::promise<bool> ready;
  std::future<bool> started = ready.get_future();
  bool running = false;
  try {
    thread_ = std::thread([this, &ready] { Run(ready); });
    running = started.get();
  } catch (const std::system_error&) {
    // no thread: cleaned up below
  }
  if (running) return true;
  if (thread_.joinable()) thread_.join();
  CloseHandle(stop_);
  stop_ = nullptr;
  rescan_ = nullptr;
  return false;
}

void DeviceWindowSource::Stop() {
  if (!thread_.joinable()) return;
  SetEvent(stop_);
  thread_.join();
  CloseHandle(stop_);
  stop_ = nullptr;
  rescan_ = nullptr;
}

void DeviceWindowSource::Run(std::promise<bool>& ready) {
  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = kWindowClass;
  RegisterClassExA(&window_class);  // fails harmlessly when an earlier source registered it

  WindowState state{&rescan_};
  // Top-level and never shown: WS_POPUP keeps it off the taskbar, WS_EX_TOOLWINDOW out of Alt+Tab.
  HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, kWindowClass, "", WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, window_class.hInstance, &state);
  if (!window) {
    ready.set_value(false);
    return;
  }
  // Without this registration the broadcasts of changed device nodes still arrive.
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kHidInterfaceClass;
  state.interfaces = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ready.set_value(true);  // `ready` belongs to Start() and is not touched after this

  // Serves the window until Stop(). Messages already queued wake the wait as well as new ones; a
  // WM_QUIT posted to the thread from outside is dropped like any other stray message.
  const HANDLE stop = static_cast<HANDLE>(stop_);
  while (MsgWaitForMultipleObjectsEx(1, &stop, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
         WAIT_OBJECT_0 + 1) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  DestroyWindow(window);
}

}  // namespace notify
