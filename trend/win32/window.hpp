// Trend's top-level window: the menu bar and shortcuts, the plot and the status bar, all made
// from trend::App and handing every user action back to it. Lives on the UI thread.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "trend/app.hpp"
#include "trend/win32/gdi_canvas.hpp"

namespace trend::win32 {

// The window classes' names, which tests look for.
inline constexpr wchar_t kFrameClass[] = L"Trend.Window";
inline constexpr wchar_t kPlotClass[] = L"Trend.Plot";

// Now, as App's readings are stamped.
Time Now();

class MainWindow {
 public:
  explicit MainWindow(App& app);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Makes the window and shows it as `show` says (SW_...). False when the system refused.
  bool Create(int show);
  // Serves the window until it is closed, and the program is to end.
  void Run();
  // What Save picture does once the user named the file: the plot at its size on screen, as a
  // PNG, and the outcome on the status line.
  void SavePicture(const std::string& path);

  HWND frame() const { return frame_; }
  HWND plot() const { return plot_; }
  HWND status() const { return status_; }

 private:
  static LRESULT CALLBACK FrameProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK PlotProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT OnFrame(UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT OnPlot(UINT message, WPARAM wparam, LPARAM lparam);

  void Apply(const App::Changes& changes);
  void RebuildMenus();
  void Command(WORD number);
  std::string AskPath(PathPurpose purpose);
  void Relayout();
  // The plot, drawn again if it changed, onto a DC of the plot window's size.
  void DrawPlotOn(HDC dc);
  void Wheel(int delta);
  void ScheduleTick();
  // The width of the line's area inside the plot: its pixel columns are App's.
  int LineWidth();
  int PlotWidth() const;
  int PlotHeight() const;

  App& app_;
  GdiFonts fonts_;
  HWND frame_ = nullptr;
  HWND plot_ = nullptr;
  HWND status_ = nullptr;
  HACCEL accelerators_ = nullptr;
  std::unique_ptr<Bitmap> back_;  // the plot as last drawn
  bool plot_stale_ = true;
  bool in_menu_ = false;        // a menu is open: a new menu bar waits until it closes
  bool menus_waiting_ = false;
  UINT tick_ms_ = 0;            // the timer's period now; 0 while there is none
  int wheel_rest_ = 0;          // wheel turns smaller than a notch, kept for the next
  std::optional<int> drag_x_;   // where the pointer was when the plot was last dragged
};

}  // namespace trend::win32
