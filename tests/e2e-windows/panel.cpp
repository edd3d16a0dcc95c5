/*
 * Runs a Windows panel program as a child process next to a board process and drives it through
 * system calls. Windows are found by enumerating the top-level windows of the child's process id,
 * and controls by enumerating every child window. Clicks go through SendInput, and closing goes
 * through a posted WM_CLOSE, taskkill or the session-end messages. Start creates the board, then
 * StartProgram launches the panel and waits for its titled window, which becomes `window`; later
 * control queries, clicks and closes work on `window` and `process_`. ForgetProgram ends and
 * releases the process and is called by TearDown and Restart, so a test may leave the panel
 * running.
 */
#include "tests/e2e-windows/panel.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/wait_until.hpp"

namespace e2e_windows {
namespace {

using namespace std::chrono_literals;

// State for one EnumWindows pass, handed to CollectTopLevel through its LPARAM; `found` collects
// matches in the order the system enumerates them.
struct Search {
  DWORD process;
  // Null means any title matches; otherwise the window's text must equal it exactly.
  const std::string* title;
  bool hidden_too;
  std::vector<HWND> found;
};

// Called once for each top-level window; it always returns TRUE, so enumeration never stops early
// and every window is considered.
BOOL CALLBACK CollectTopLevel(HWND window, LPARAM data) {
  auto& search = *reinterpret_cast<Search*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  // Windows of other processes are skipped, and invisible ones too unless `hidden_too` is set.
  if (owner != search.process || (!search.hidden_too && !::IsWindowVisible(window))) return TRUE;
  // GetWindowTextA copies at most 255 characters plus the terminator, so a longer title is
  // compared cut to that length.
  char title[256] = "";
  ::GetWindowTextA(window, title, sizeof title);
  if (search.title == nullptr || *search.title == title) search.found.push_back(window);
  return TRUE;
}

// The process's top-level windows (the visible ones unless `hidden_too`), titled `title` unless
// it is null.
std::vector<HWND> TopLevelWindows(DWORD process, const std::string* title,
                                  bool hidden_too = false) {
  // `search` lives on this frame for the whole synchronous EnumWindows call, so its address stays
  // valid as the LPARAM.
  Search search{process, title, hidden_too, {}};
  ::EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

// Carries the test into the static CollectChild, which needs its `window` for coordinate mapping
// and its Text for each control.
struct PanelTest::ChildWalk {
  const PanelTest* test;
  std::vector<Control> controls;
};

// The panel is ended before the board process is dropped.
void PanelTest::TearDown() {
  ForgetProgram();
  board.reset();
}

void PanelTest::ForgetProgram() {
  // A null handle means no program was started or it was already forgotten, so a second call does
  // nothing.
  if (process_.hProcess != nullptr) {
    // A zero wait only tests the state: WAIT_TIMEOUT means the process still runs, and it is
    // terminated with exit code 1.
    if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.hProcess, 1);
    }
    ::CloseHandle(process_.hProcess);
    ::CloseHandle(process_.hThread);
  }
  // Clearing the record and `window` keeps later calls from using closed handles or a stale
  // window.
  process_ = {};
  window = nullptr;
}

void PanelTest::Start(const std::string& exe, const std::string& title, bool board_at_start,
                      const std::string& arguments) {
  // A failed ASSERT here returns from Start only, so StartProgram is skipped and the test sees the
  // fatal failure.
  board = std::make_unique<BoardProcess>(board_at_start);
  ASSERT_TRUE(board->ok());
  StartProgram(exe, title, arguments);
}

// The board object is kept, so the restarted panel meets the board in whatever state the test left
// it.
void PanelTest::Restart(const std::string& exe, const std::string& title) {
  ForgetProgram();
  StartProgram(exe, title);
}

void PanelTest::StartProgram(const std::string& exe, const std::string& title,
                             const std::string& arguments) {
  // Quoting keeps a path with spaces as one argument; with a null application name CreateProcessA
  // takes the executable from this command line.
  std::string command = "\"" + WindowsPath(exe) + "\"";
  if (!arguments.empty()) command += " " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // command.data() gives the writable buffer that CreateProcessA's command line parameter
  // requires.
  ASSERT_TRUE(::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process_))
      << command << ": error " << ::GetLastError();
  // Polls until a visible top-level window of the new process has exactly `title`; if several do,
  // the first one listed is taken.
  test_support::WaitUntil([&] {
    const auto found = TopLevelWindows(process_.dwProcessId, &title);
    if (!found.empty()) window = found.front();
    return window != nullptr;
  });
  // `window` stays null when WaitUntil gives up, which fails here.
  ASSERT_NE(window, nullptr) << "no window titled \"" << title << "\"";
}

bool PanelTest::WaitUntilReading(const Program& program) {
  // A report is sent on every pass, about every 100 ms, since one alone may come before the
  // program reads; the do loop sends at least one.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    board->Ctl("temp board 400");
    // Any control showing the program's text counts, so the temperature field need not be found by
    // id.
    const auto controls = Controls();
    if (std::any_of(controls.begin(), controls.end(),
                    [&](const Control& c) { return c.text == program.shows; })) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::vector<Control> PanelTest::Controls() const {
  // Every descendant, not only direct children, is visited during this synchronous call.
  ChildWalk walk{this, {}};
  ::EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&walk));
  return walk.controls;
}

BOOL CALLBACK PanelTest::CollectChild(HWND child, LPARAM data) {
  auto& walk = *reinterpret_cast<ChildWalk*>(data);
  Control control;
  control.handle = child;
  // Class names longer than 63 characters are cut to that length.
  char name[64] = "";
  ::GetClassNameA(child, name, sizeof name);
  control.class_name = name;
  // The rectangle below is read in screen coordinates and mapped as two POINTs, left-top and
  // right-bottom, into the top-level window's client coordinates.
  control.text = walk.test->Text(child);
  ::GetWindowRect(child, &control.rect);
  ::MapWindowPoints(nullptr, walk.test->window, reinterpret_cast<POINT*>(&control.rect), 2);
  // BM_GETCHECK is asked of every child; `check` stays 0 when the question times out.
  DWORD_PTR check = 0;
  ::SendMessageTimeoutA(child, BM_GETCHECK, 0, 0, SMTO_NORMAL, test_support::kPatienceMs, &check);
  // Only a Button's answer is taken as a check state; for other classes `checked` stays false
  // whatever came back.
  control.checked = control.class_name == "Button" && check == BST_CHECKED;
  walk.controls.push_back(control);
  return TRUE;
}

Control PanelTest::At(int x, int y) const {
  for (const Control& control : Controls()) {
    // The match is exact on the top-left corner; the first such control in enumeration order wins.
    if (control.rect.left == x && control.rect.top == y) return control;
  }
  ADD_FAILURE() << "no control at " << x << "," << y;
  // The empty Control has a null handle; ADD_FAILURE does not stop the test, so callers go on with
  // it.
  return {};
}

// Questions to a panel's controls wait for the answer: with SMTO_ABORTIFHUNG, Wine would take a UI
// thread that has been busy for 5 s, as one may be under emulation, for a hung one.
std::string PanelTest::Text(HWND control) const {
  char text[256] = "";
  DWORD_PTR length = 0;
  // WM_GETTEXT gets the buffer size with room for the terminator, and `length` receives the
  // characters copied without it, so at most 255 come back.
  if (!::SendMessageTimeoutA(control, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                             SMTO_NORMAL, test_support::kPatienceMs, &length)) {
    // A failed or timed-out question gives a text no control shows, so a comparison with an
    // expected text fails rather than matching an empty string.
    return "<no answer>";
  }
  return std::string(text, length);
}

std::string PanelTest::WaitForText(HWND control, const std::string& text) const {
  std::string seen;
  // The assignment inside the condition keeps the last text read, for the caller to print when the
  // wait times out.
  test_support::WaitUntil([&] { return (seen = Text(control)) == text; });
  return seen;
}

std::string PanelTest::SendUntilText(const std::string& report, HWND control,
                                     const std::string& text) {
  std::string seen;
  // The report is sent again on every attempt, every 200 ms, until the text appears or WaitUntil
  // gives up.
  test_support::WaitUntil(
      [&] {
        board->Ctl(report);
        return (seen = Text(control)) == text;
      },
      200ms);
  return seen;
}

SIZE PanelTest::ClientSize() const {
  RECT client{};
  ::GetClientRect(window, &client);
  // A client rectangle always starts at 0,0, so its right and bottom are the width and height.
  return {client.right, client.bottom};
}

void PanelTest::Click(POINT screen) const {
  // The primary screen's size, which SendInput's absolute coordinates span.
  const int width = ::GetSystemMetrics(SM_CXSCREEN), height = ::GetSystemMetrics(SM_CYSCREEN);
  INPUT input[3]{};
  for (INPUT& event : input) {
    event.type = INPUT_MOUSE;
    // Absolute coordinates run from 0 to 65535 across the screen.
    event.mi.dx = (screen.x * 65536 + width / 2) / width;
    event.mi.dy = (screen.y * 65536 + height / 2) / height;
    event.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  }
  // All three events move to the same point; the second adds the press and the third the release,
  // so the press lands where the pointer already is.
  input[1].mi.dwFlags |= MOUSEEVENTF_LEFTDOWN;
  input[2].mi.dwFlags |= MOUSEEVENTF_LEFTUP;
  // SendInput returns the number of events it inserted.
  EXPECT_EQ(::SendInput(3, input, sizeof(INPUT)), 3u);
}

void PanelTest::ClickBox(HWND control) const {
  RECT rect{};
  ::GetWindowRect(control, &rect);
  // GetWindowRect gives screen coordinates, which is what Click takes, so no mapping is needed.
  Click({rect.left + 7, (rect.top + rect.bottom) / 2});
}

void PanelTest::ClickCentre(HWND control) const {
  RECT rect{};
  ::GetWindowRect(control, &rect);
  Click({(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2});
}

std::vector<HWND> PanelTest::VisibleWindows() const {
  return TopLevelWindows(process_.dwProcessId, nullptr);
}

void PanelTest::Screenshot(const std::string& name) const {
  const std::string folder = E2E_ARTIFACTS;
  // E2E_ARTIFACTS is a Unix-style path: it goes as is to import and through WindowsPath for the
  // Windows file calls; an old picture is deleted so its size cannot pass for the new one.
  const std::string file = WindowsPath(folder + "/" + name + ".png");
  ::CreateDirectoryA(WindowsPath(folder).c_str(), nullptr);
  ::DeleteFileA(file.c_str());
  // ImageMagick's import, a Linux program, which Wine starts as it starts Windows programs but
  // cannot wait for: the picture is there once the file has its final size.
  std::string command = "/usr/bin/import -window root " + folder + "/" + name + ".png";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The handles are closed at once because the process cannot be waited for; if it fails to start,
  // the size wait below reports the missing file.
  if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info)) {
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
  }
  // -1 cannot equal a real size, so the first read never counts as steady.
  LONGLONG last = -1;
  const bool written = test_support::WaitUntil(
      [&] {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!::GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data)) return false;
        const LONGLONG size = (LONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
        // Done when two reads 50 ms apart give the same nonzero size: sizes 0, 40960, 81920, 81920
        // end the wait at the fourth read.
        const bool steady = size > 0 && size == last;
        last = size;
        return steady;
      },
      50ms);
  // A missing screenshot fails the test but does not stop it.
  if (!written) ADD_FAILURE() << "no screenshot " << name;
}

std::optional<DWORD> PanelTest::Close() {
  RequestClose(CloseWay::kCloseMessage);
  // An empty optional, the program still running after the patience, compares unequal to any exit
  // code.
  return WaitForExit(test_support::kPatience);
}

void PanelTest::RequestClose(CloseWay way) {
  switch (way) {
    // PostMessageA returns at once and the window handles WM_CLOSE in its own time; WaitForExit
    // learns the outcome.
    case CloseWay::kCloseMessage:
      ::PostMessageA(window, WM_CLOSE, 0, 0);
      return;
    case CloseWay::kTaskkill: {
      std::string command = "taskkill.exe /pid " + std::to_string(process_.dwProcessId);
      STARTUPINFOA startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION taskkill{};
      ASSERT_TRUE(::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &taskkill))
          << command << ": error " << ::GetLastError();
      // Waits for taskkill itself to finish, not for the panel to end.
      EXPECT_EQ(::WaitForSingleObject(taskkill.hProcess, test_support::kPatienceMs), WAIT_OBJECT_0) << command;
      ::CloseHandle(taskkill.hProcess);
      ::CloseHandle(taskkill.hThread);
      return;
    }
    // Hidden windows are asked as well, and every query goes out before any WM_ENDSESSION.
    case CloseWay::kEndSession: {
      // As the system does: every window is asked first, and told the outcome after.
      const std::vector<HWND> windows = TopLevelWindows(process_.dwProcessId, nullptr, true);
      for (HWND target : windows) {
        // SMTO_ABORTIFHUNG with 5 s: a window that refuses or does not answer leaves `agreed` at
        // 0.
        DWORD_PTR agreed = 0;
        ::SendMessageTimeoutA(target, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                              5000, &agreed);
        EXPECT_NE(agreed, 0u) << "a window refused to let the session end";
      }
      // WM_ENDSESSION with TRUE tells each window that the session does end.
      for (HWND target : windows) {
        DWORD_PTR ignored = 0;
        ::SendMessageTimeoutA(target, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                              5000, &ignored);
      }
      return;
    }
  }
}

std::optional<DWORD> PanelTest::WaitForExit(std::chrono::milliseconds timeout) {
  // The timeout is cast to DWORD milliseconds; any result other than the process being signalled,
  // timeout or failure, gives nullopt.
  if (::WaitForSingleObject(process_.hProcess, static_cast<DWORD>(timeout.count())) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_.hProcess, &code);
  return code;
}

}  // namespace e2e_windows
