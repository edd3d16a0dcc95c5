/*
 * Runs the program's main window: a frame holding a plot child and a status bar, both driven by
 * App. Mouse, timer, menu and shortcut messages become App calls, and the App::Changes they return
 * go through Apply. Apply repaints the plot, rebuilds the menus and accelerators, and updates the
 * status text and title, and it destroys the frame once App asks to quit. App draws the plot
 * through a GdiCanvas onto an off-screen Bitmap, which is redrawn only when marked stale and then
 * copied to the screen. A timer whose period App derives from the plot's width calls App::Tick.
 */
#include "trend/win32/window.hpp"

#include <commctrl.h>
#include <commdlg.h>
#include <windowsx.h>

#include <algorithm>
#include <vector>

#include "trend/png.hpp"
#include "trend/win32/menus.hpp"
#include "trend/win32/utf.hpp"

namespace trend::win32 {
namespace {

constexpr UINT_PTR kTickTimer = 1;
constexpr int kIconResource = 1;
constexpr SIZE kStartSize{820, 520};
constexpr SIZE kLeastSize{360, 260};
constexpr int kWheelNotchesPerSpan = 10;  // a notch scrolls a tenth of the plot, as Left does

HINSTANCE Instance() { return ::GetModuleHandleW(nullptr); }

// The window a procedure belongs to: passed at creation, kept in the window's user data.
MainWindow* WindowOf(HWND window, UINT message, LPARAM lparam) {
  // WM_NCCREATE is the first message that carries the pointer passed to CreateWindowExW. It is
  // stored in the window's user data, and any message before it finds null there.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  return reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Both classes share the instance and arrow cursor. A class that already exists counts as success,
// so Create can run again in the same process.
bool RegisterClasses(WNDPROC frame, WNDPROC plot) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.hInstance = Instance();
  window_class.hCursor = ::LoadCursorA(nullptr, IDC_ARROW);

  window_class.lpfnWndProc = frame;
  window_class.hIcon = ::LoadIconW(Instance(), MAKEINTRESOURCEW(kIconResource));
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kFrameClass;
  if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }

  window_class.lpfnWndProc = plot;
  window_class.hIcon = nullptr;
  window_class.hbrBackground = nullptr;  // the plot paints all of itself
  // With these styles the whole plot is repainted when either dimension changes.
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpszClassName = kPlotClass;
  return ::RegisterClassExW(&window_class) || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

struct FileDialog {
  const wchar_t* title;
  const wchar_t* filter;  // pairs of a name and a pattern, each ended by a 0
  const wchar_t* extension;
  bool save;
};

FileDialog DialogFor(PathPurpose purpose) {
  // The literal ends with an explicit 0 plus its own terminator, which gives the double 0 the
  // dialog needs to end the list.
  static constexpr wchar_t kCsv[] = L"CSV recordings (*.csv)\0*.csv\0All files (*.*)\0*.*\0";
  static constexpr wchar_t kPng[] = L"PNG pictures (*.png)\0*.png\0All files (*.*)\0*.*\0";
  switch (purpose) {
    case PathPurpose::kOpenCsv: return {L"Open a recording", kCsv, L"csv", false};
    case PathPurpose::kWriteCsv: return {L"Record to", kCsv, L"csv", true};
    case PathPurpose::kWritePng: return {L"Save the picture as", kPng, L"png", true};
  }
  // Reached only for a value outside the three purposes.
  return {L"", kCsv, L"csv", false};
}

}  // namespace

Time Now() {
  // Truncated to whole milliseconds.
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

MainWindow::MainWindow(App& app) : app_(app) {}

MainWindow::~MainWindow() {
  // After WM_DESTROY, frame_ is null, so a window the system already destroyed is not destroyed
  // again.
  if (frame_) ::DestroyWindow(frame_);
  if (accelerators_) ::DestroyAcceleratorTable(accelerators_);
}

bool MainWindow::Create(int show) {
  // ICC_BAR_CLASSES registers the status bar class used below.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES};
  ::InitCommonControlsEx(&controls);
  if (!RegisterClasses(FrameProcedure, PlotProcedure)) return false;

  const std::wstring title = Widen(app_.Title());
  frame_ = ::CreateWindowExW(0, kFrameClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                             CW_USEDEFAULT, CW_USEDEFAULT, kStartSize.cx, kStartSize.cy, nullptr,
                             nullptr, Instance(), this);
  if (!frame_) return false;
  plot_ = ::CreateWindowExW(0, kPlotClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, frame_,
                            nullptr, Instance(), this);
  status_ = ::CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP,
                              0, 0, 0, 0, frame_, nullptr, Instance(), nullptr);
  if (!plot_ || !status_) return false;

  // Order matters: the menu bar takes room from the client area before Relayout sizes the
  // children, and the tick is scheduled after the plot has its width.
  RebuildMenus();
  App::Changes everything;
  everything.plot = everything.status = everything.title = true;
  Apply(everything);
  Relayout();
  ::ShowWindow(frame_, show);
  ::UpdateWindow(frame_);
  ScheduleTick();
  return true;
}

void MainWindow::Run() {
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    // A matched shortcut is sent as WM_COMMAND and must not also be dispatched as a key.
    if (accelerators_ && ::TranslateAcceleratorW(frame_, accelerators_, &message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

LRESULT CALLBACK MainWindow::FrameProcedure(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
  MainWindow* self = WindowOf(window, message, lparam);
  // Messages while the window is being made, and after WM_DESTROY forgot it, are the system's.
  if (!self || !self->frame_) return ::DefWindowProcW(window, message, wparam, lparam);
  // frame_ is set only after CreateWindowExW returns, so messages sent during creation take the
  // default path above.
  return self->OnFrame(message, wparam, lparam);
}

LRESULT CALLBACK MainWindow::PlotProcedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
  MainWindow* self = WindowOf(window, message, lparam);
  if (!self || !self->plot_) return ::DefWindowProcW(window, message, wparam, lparam);
  return self->OnPlot(message, wparam, lparam);
}

LRESULT MainWindow::OnFrame(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      Relayout();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      limits->ptMinTrackSize = {kLeastSize.cx, kLeastSize.cy};
      return 0;
    }
    case WM_TIMER:
      // Other timers go to the default procedure.
      if (wparam != kTickTimer) break;
      Apply(app_.Tick(Now()));
      ScheduleTick();
      return 0;
    case WM_COMMAND:
      if (lparam == 0) {  // from the menu or a shortcut, not from a control
        Command(LOWORD(wparam));
        return 0;
      }
      break;
    case WM_MOUSEWHEEL:
      Wheel(GET_WHEEL_DELTA_WPARAM(wparam));
      return 0;
    case WM_ENTERMENULOOP:
      in_menu_ = true;
      return 0;
    case WM_EXITMENULOOP:
      in_menu_ = false;
      // Applies a rebuild that was deferred while the menu was open.
      if (menus_waiting_) RebuildMenus();
      return 0;
    case WM_ENDSESSION:
      // The session ends (log-off, shut-down): end as when the window is closed.
      if (wparam) ::DestroyWindow(frame_);
      return 0;
    case WM_DESTROY:
      ::KillTimer(frame_, kTickTimer);
      frame_ = nullptr;  // destroyed by the system; children go with it
      plot_ = nullptr;
      status_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(frame_, message, wparam, lparam);
}

LRESULT MainWindow::OnPlot(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(plot_, &paint);
      DrawPlotOn(dc);
      ::EndPaint(plot_, &paint);
      return 0;
    }
    case WM_PRINTCLIENT:  // PrintWindow, and captures of a window that is covered or hidden
      // wparam is the DC to draw into.
      DrawPlotOn(reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_SIZE:
      // DrawPlotOn also remakes the buffer when the size differs, but the stale flag forces a
      // redraw even at an equal size.
      plot_stale_ = true;
      ScheduleTick();  // the time of a column follows the width
      return 0;
    case WM_MOUSEWHEEL:
      Wheel(GET_WHEEL_DELTA_WPARAM(wparam));
      return 0;
    case WM_LBUTTONDOWN:
      ::SetCapture(plot_);
      // drag_x_ holds the pointer's last x. It is cleared only when capture is lost.
      drag_x_ = GET_X_LPARAM(lparam);
      return 0;
    case WM_MOUSEMOVE:
      if (drag_x_ && (wparam & MK_LBUTTON)) {
        const int x = GET_X_LPARAM(lparam);
        // The readings follow the pointer: dragging to the right shows earlier ones.
        if (x != *drag_x_) Apply(app_.ScrollColumns(*drag_x_ - x, LineWidth()));
        drag_x_ = x;
      }
      return 0;
    case WM_LBUTTONUP:
      ::ReleaseCapture();
      return 0;
    case WM_CAPTURECHANGED:
      // Both button-up and capture taken by another window end the drag.
      drag_x_.reset();
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(plot_, message, wparam, lparam);
}

void MainWindow::Apply(const App::Changes& changes) {
  // Does nothing once the window is destroyed, as when a change arrives after the session ended.
  if (!frame_) return;
  if (changes.plot) {
    plot_stale_ = true;
    ::InvalidateRect(plot_, nullptr, FALSE);
  }
  if (changes.menus) RebuildMenus();
  if (changes.status) {
    const std::wstring text = Widen(app_.StatusText());
    ::SendMessageW(status_, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  if (changes.title) {
    const std::wstring title = Widen(app_.Title());
    ::SetWindowTextW(frame_, title.c_str());
  }
  // Checked last, so the other updates land before the frame is destroyed.
  if (app_.quit_requested()) ::DestroyWindow(frame_);
}

void MainWindow::RebuildMenus() {
  // The bar of an open menu stays until the menu closes.
  if (in_menu_) {
    menus_waiting_ = true;
    return;
  }
  menus_waiting_ = false;
  const std::vector<Menu> menus = app_.Menus();
  HMENU old_bar = ::GetMenu(frame_);
  ::SetMenu(frame_, BuildMenuBar(menus));
  // SetMenu does not destroy the previous bar, so it is destroyed here after the new bar is in
  // place.
  if (old_bar) ::DestroyMenu(old_bar);
  if (accelerators_) ::DestroyAcceleratorTable(accelerators_);
  // The table is rebuilt from the same menus, keeping the shortcuts' numbers equal to the items'.
  accelerators_ = BuildAccelerators(menus);
}

void MainWindow::Command(WORD number) {
  const auto command = CommandOf(number);
  if (!command) return;
  std::string path;
  if (const auto purpose = app_.NeedsPath(*command)) {
    // A cancelled dialog yields an empty path. For every command but Save picture, that empty path
    // still goes to App::Run.
    path = AskPath(*purpose);
    if (!frame_) return;  // the session ended while the dialog was open
    if (command->id == CommandId::kSavePicture) {
      // The window makes the picture: App has no pixels.
      if (!path.empty()) SavePicture(path);
      return;
    }
  }
  Apply(app_.Run(*command, path));
}

std::string MainWindow::AskPath(PathPurpose purpose) {
  const FileDialog dialog = DialogFor(purpose);
  // 32768 wide characters leaves room for long paths.
  std::vector<wchar_t> file(32768, L'\0');
  OPENFILENAMEW ask{};
  ask.lStructSize = sizeof ask;
  ask.hwndOwner = frame_;
  ask.lpstrFilter = dialog.filter;
  ask.lpstrFile = file.data();
  ask.nMaxFile = static_cast<DWORD>(file.size());
  ask.lpstrTitle = dialog.title;
  ask.lpstrDefExt = dialog.extension;
  // OFN_NOCHANGEDIR keeps the process's current directory. Saving asks before overwriting a file,
  // and opening requires the file to exist.
  ask.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST |
              (dialog.save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  const BOOL chosen = dialog.save ? ::GetSaveFileNameW(&ask) : ::GetOpenFileNameW(&ask);
  return chosen ? Narrow(file.data()) : std::string();
}

void MainWindow::SavePicture(const std::string& path) {
  const int width = PlotWidth(), height = PlotHeight();
  Bitmap picture(width, height);
  bool ok = false;
  std::string reason;
  if (picture.ok()) {
    {
      GdiCanvas canvas(picture.dc(), fonts_);
      app_.Draw(canvas, width, height);
    }
    ok = WritePng(path, width, height, picture.Rgb(), reason);
  } else {
    reason = "no picture of " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels could be made";
  }
  // App records the result, and only the status text changes.
  app_.PictureSaved(path, ok, reason);
  App::Changes shown;
  shown.status = true;
  Apply(shown);
}

void MainWindow::Relayout() {
  if (!status_ || !plot_) return;
  ::SendMessageW(status_, WM_SIZE, 0, 0);  // the bar places itself along the bottom
  RECT client{}, bar{};
  ::GetClientRect(frame_, &client);
  ::GetWindowRect(status_, &bar);
  // For example, a 480-pixel client area with a 22-pixel bar leaves 458. The height is held at 0
  // when the bar is taller than the client.
  const int plot_height = std::max(0, static_cast<int>(client.bottom - (bar.bottom - bar.top)));
  ::MoveWindow(plot_, 0, 0, client.right, plot_height, TRUE);
}

void MainWindow::DrawPlotOn(HDC dc) {
  const int width = PlotWidth(), height = PlotHeight();
  // The back buffer is remade whenever the plot's size changes. At a zero size the new Bitmap is
  // not ok, and nothing is copied.
  if (!back_ || back_->width() != width || back_->height() != height) {
    back_ = std::make_unique<Bitmap>(width, height);
    plot_stale_ = true;
  }
  if (back_->ok()) {
    // When the plot is not stale, as when the window is uncovered, the existing buffer is copied
    // without redrawing.
    if (plot_stale_) {
      GdiCanvas canvas(back_->dc(), fonts_);
      app_.Draw(canvas, width, height);
      plot_stale_ = false;
    }
    ::BitBlt(dc, 0, 0, width, height, back_->dc(), 0, 0, SRCCOPY);
  }
}

void MainWindow::Wheel(int delta) {
  wheel_rest_ += delta;
  // Partial deltas from fine-grained wheels accumulate until they make whole notches. Division
  // truncates toward zero, so -130 gives -1 notch and keeps -10.
  const int notches = wheel_rest_ / WHEEL_DELTA;
  if (notches == 0) return;
  wheel_rest_ -= notches * WHEEL_DELTA;
  const int width = LineWidth();
  // Turning the wheel away from oneself goes back in time.
  const int columns = -notches * std::max(1, width / kWheelNotchesPerSpan);
  Apply(app_.ScrollColumns(columns, width));
}

void MainWindow::ScheduleTick() {
  if (!frame_) return;
  const auto interval = static_cast<UINT>(std::max<long long>(
      USER_TIMER_MINIMUM, app_.TickInterval(LineWidth()).count()));
  // Returning early when the period is unchanged keeps each tick from restarting the timer.
  if (interval == tick_ms_) return;
  // Setting the timer again replaces its period.
  if (::SetTimer(frame_, kTickTimer, interval, nullptr)) tick_ms_ = interval;
}

int MainWindow::LineWidth() {
  int width = PlotWidth();
  // The layout measures texts: any DC with the plot's fonts does.
  if (HDC dc = ::CreateCompatibleDC(nullptr)) {
    {
      GdiCanvas canvas(dc, fonts_);
      // The width Layout gives the plot's area. If no DC can be made, the whole client width is
      // used instead, and the result is never below 1.
      width = Layout(canvas, PlotWidth(), PlotHeight()).plot_width;
    }
    ::DeleteDC(dc);
  }
  return std::max(1, width);
}

int MainWindow::PlotWidth() const {
  RECT client{};
  if (plot_) ::GetClientRect(plot_, &client);
  // Without a plot window the rectangle stays zeroed, so the width is 0.
  return client.right;
}

int MainWindow::PlotHeight() const {
  RECT client{};
  if (plot_) ::GetClientRect(plot_, &client);
  return client.bottom;
}

}  // namespace trend::win32
