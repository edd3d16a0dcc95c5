// Trend's window on Linux: a menu bar, the plot and a status line, all mapped from trend::App,
// which holds every behaviour. The window asks for file names where a command needs one, draws
// the plot through the App, and calls App::Tick() on a timer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <FL/Fl_Menu_Item.H>

#include "trend/app.hpp"

class Fl_Box;
class Fl_Double_Window;
class Fl_Menu_Bar;
class Fl_Widget;

namespace trend::fltk {

// Opens the X display (FLTK ends the program when there is none). A display that goes away later
// (the session ended) ends the program at once with exit code 0, as closing the window does:
// every row of a recording is on disk already.
void OpenDisplay();

// The FLTK key code, with FL_CTRL, that `shortcut` stands for; 0 for none.
int ToFltkShortcut(const Shortcut& shortcut);

class MainWindow {
 public:
  static constexpr int kDefaultWidth = 900;
  static constexpr int kDefaultHeight = 520;
  static constexpr int kMinimumWidth = 480;
  static constexpr int kMinimumHeight = 300;

  explicit MainWindow(App& app);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window and starts the timer.
  void Show();
  // The user closed the window or quit.
  bool done() const;
  // A close request or a signal came: done() holds from now. A file dialog runs a loop of its
  // own, which the program cannot leave to get back to its own: while one is open, this ends the
  // program at once with exit code 0 (every row of a recording is on disk already).
  void End();

  // Runs a command as the menus and keys do, asking for a file name first where it needs one.
  void RunCommand(const Command& command);
  // Writes the plot as it is shown, at the plot's size, to a PNG file; says how on the status line.
  void SavePicture(const std::string& path);
  // The plot drawn off screen at width x height: rows of RGB pixels, top row first.
  std::vector<std::uint8_t> RenderPlot(int width, int height);

  Fl_Double_Window& window() { return *window_; }
  Fl_Menu_Bar& menu_bar() { return *menu_bar_; }
  Fl_Widget& plot();
  Fl_Box& status() { return *status_; }

 private:
  class Plot;
  struct MenuEntry {
    MainWindow* window;
    Command command;
  };

  void Apply(const App::Changes& changes);
  void BuildMenus();
  void Tick();
  void ArmTimer();
  static void OnTimer(void* data);
  static void OnMenu(Fl_Widget*, void* data);
  void OnClose();

  App& app_;
  std::unique_ptr<Fl_Double_Window> window_;
  Fl_Menu_Bar* menu_bar_ = nullptr;  // owned by window_
  Plot* plot_ = nullptr;
  Fl_Box* status_ = nullptr;
  // What the menu bar shows; FLTK keeps pointers into all three.
  std::vector<std::string> menu_labels_;
  std::vector<MenuEntry> menu_entries_;
  std::vector<Fl_Menu_Item> menu_items_;
  bool menus_stale_ = false;  // a rebuild waits for an open menu to close
  bool asking_ = false;       // a file dialog is open
  bool closed_ = false;
};

}  // namespace trend::fltk
