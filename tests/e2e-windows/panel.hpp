// One Windows panel program, the real .exe, run against its own board program and driven the way
// a person does: its window found by title, its controls listed through the system (classes,
// texts, places, check marks), clicked with the mouse through SendInput, closed as its close
// button does. Pixels matter nowhere here; screenshots are kept for people to look at.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e-windows/board_process.hpp"

namespace e2e_windows {

struct Control {
  HWND handle = nullptr;
  std::string class_name;
  std::string text;
  RECT rect{};  // in the client coordinates of the top-level window
  bool checked = false;
};

// A panel program as the tests start it.
struct Program {
  const char* name;
  const char* exe;    // its path in the build
  const char* title;  // its window's
  const char* shows;  // its temperature text for a report of raw 400

  friend void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }
};
inline const Program kPyrola{"Pyrola", PYROLA_EXE, "Quelvo", "25.0 \xB0" "C"};
inline const Program kKetrel{"Ketrel", KETREL_EXE, "Vindar Ketrel Sample  tav3", "25.00 \xB0" "C"};

// The ways a person or the system asks a program to end.
enum class CloseWay {
  kCloseMessage,  // WM_CLOSE to the window: its close button, Alt+F4
  kTaskkill,      // taskkill /pid without /F: WM_CLOSE to every top-level window, hidden ones too
  kEndSession,    // a log-off: WM_QUERYENDSESSION, then WM_ENDSESSION, to every top-level window
};

class PanelTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the board program (with the board plugged when `board`), then the panel with its
  // command line's `arguments`, and waits for its window titled `title`.
  void Start(const std::string& exe, const std::string& title, bool board,
             const std::string& arguments = {});

  // Every child window, at any depth, in the order the system lists them.
  std::vector<Control> Controls() const;
  // The control whose rectangle starts at (x, y) of the client area; fails the test without one.
  Control At(int x, int y) const;
  // A control's text now, asked of its window (WM_GETTEXT).
  std::string Text(HWND control) const;
  // Waits until the control shows `text`; gives the text last seen.
  std::string WaitForText(HWND control, const std::string& text) const;
  // Sends `report` (a board command) until the control shows `text`; gives the text last seen.
  // For the first report after the board is plugged: the handles the board counts may include
  // one the program opens for a moment to learn what the device is, or one it has closed whose
  // close the board has not yet seen, so a single report may come before the program reads.
  std::string SendUntilText(const std::string& report, HWND control, const std::string& text);
  SIZE ClientSize() const;
  // A left click at the centre of a control's box part (a check box's mark, 7 px from the left).
  void ClickBox(HWND control) const;
  void ClickCentre(HWND control) const;
  // Top-level windows of the panel's process that are visible, the main window included.
  std::vector<HWND> VisibleWindows() const;
  // The whole screen as a PNG under the build's e2e-artifacts folder.
  void Screenshot(const std::string& name) const;
  // Asks the window to close, as its close button does, and gives the exit code.
  std::optional<DWORD> Close();

  // Asks the program to end that way. Returns once the request has been delivered.
  void RequestClose(CloseWay way);
  // The program's exit code once it has ended, or nothing when it still runs after `timeout`.
  std::optional<DWORD> WaitForExit(std::chrono::milliseconds timeout);
  // Starts the program again against the board there is, ending the one before if it still runs.
  void Restart(const std::string& exe, const std::string& title);
  // Sends temperature reports until the program shows one: its reader then waits in its next
  // read. False when none showed within 30 s.
  bool WaitUntilReading(const Program& program);

  std::unique_ptr<BoardProcess> board;
  HWND window = nullptr;

 private:
  struct ChildWalk;
  static BOOL CALLBACK CollectChild(HWND child, LPARAM data);
  void Click(POINT screen) const;
  void StartProgram(const std::string& exe, const std::string& title,
                    const std::string& arguments = {});
  void ForgetProgram();

  PROCESS_INFORMATION process_{};
};

}  // namespace e2e_windows
