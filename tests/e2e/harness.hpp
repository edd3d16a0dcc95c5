// Drives a real panel binary the way a person does: it runs inside the virtual board's sandbox,
// its window is found and measured through the X server, clicked with xdotool, its texts are read
// off the screen with tesseract and its pixels straight from the X server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/vboard/control.hpp"

struct _XDisplay;

namespace e2e {

// A child process with its output in a file.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();  // kills it if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Exit code (128 + signal when killed), or nothing when still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Output() const;

 private:
  int pid_ = -1;
  std::optional<int> code_;
  std::string log_;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A window's client area as the X server holds it.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB, rows top first
  std::uint32_t At(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

// Texts and geometry of one top-level window.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  bool ok() const { return display_ != nullptr; }

  // Client windows (as the window manager lists them) whose title is `title`.
  std::vector<unsigned long> WindowsTitled(const std::string& title);
  std::optional<unsigned long> WaitForWindow(const std::string& title,
                                             std::chrono::milliseconds timeout);
  Rect ClientArea(unsigned long window);     // in screen coordinates
  Rect OuterArea(unsigned long window);      // with the window manager's frame
  Rect Screen();
  bool HasState(unsigned long window, const char* state);  // _NET_WM_STATE_...
  bool FixedSize(unsigned long window);      // minimum size = maximum size = current size
  bool HasMaximizeAction(unsigned long window);
  // Asks the window to close, as its close button does.
  void Close(unsigned long window);
  // The process that made the window, as it says (_NET_WM_PID); 0 when it does not.
  int Pid(unsigned long window);

  // A left click at client coordinates, with xdotool.
  void Click(unsigned long window, int x, int y);
  void Key(unsigned long window, const std::string& key);

  // Saves the window's client area as PNG.
  bool Screenshot(unsigned long window, const std::string& path);
  // The client area's pixels; empty when the window is gone.
  Pixels Capture(unsigned long window);
  // Reads the text in a region of the client area (scaled 2x and thresholded first).
  // `lines` reads a block of several lines instead of one.
  std::string Read(unsigned long window, const Rect& region, bool lines = false);
  // Reads until `accept` holds or the time is up; gives the last text read. `send`, when given,
  // runs before the first read and again every half second until then: a board that sends its
  // state again, for a report that the panel may have missed.
  std::string ReadUntil(unsigned long window, const Rect& region,
                        const std::function<bool(const std::string&)>& accept,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5),
                        bool lines = false, const std::function<void()>& send = {});

 private:
  struct _XDisplay* display_ = nullptr;  // Xlib's Display
  std::string scratch_;
};

// Why the end-to-end tests cannot run here, or empty.
std::string MissingTools();

// The folder for screenshots that outlive the test run.
std::string ArtifactsFolder();

// One panel inside the sandbox, with the board's control channel.
class PanelRun {
 public:
  // Starts the panel with `arguments` inside `vboard sandbox`, with the board plugged at start
  // when `board`. `before`, when given, is a shell command run in the sandbox first; the panel
  // starts once it has ended.
  PanelRun(const std::string& panel, bool board, const std::vector<std::string>& arguments = {},
           const std::string& before = {});
  ~PanelRun();

  // Runs a control command and fails the test on an error.
  void Ctl(const std::string& command);
  // The output reports a device received, one "00 05" per report.
  std::vector<std::string> Leds(const std::string& device = "board");
  // The number of handles open on a device's node.
  int Opens(const std::string& device = "board");
  bool WaitForOpens(int at_least, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    const std::string& device = "board");
  bool WaitForLeds(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                   const std::string& device = "board");
  // The panel's exit code once it has ended.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  Process& process() { return *process_; }

 private:
  std::string socket_;
  vboard::ControlClient control_;
  std::unique_ptr<Process> process_;
};

// A test that runs one panel: skips where the tools are missing, starts the panel in the sandbox
// and finds its window.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Starts the panel with or without the board plugged and waits for its window.
  void Start(const std::string& panel, const std::string& title, bool board,
             const std::vector<std::string>& arguments = {}, const std::string& before = {});

  // The text (compared without blanks and case) once the region shows it, else the last read.
  std::string WaitForText(const Rect& region, const std::string& text);
  // The number in the region once it is `number`, else the last number read.
  std::string WaitForNumber(const Rect& region, const std::string& number);
  // A block of lines, squeezed, once it reads `squeezed`.
  std::string WaitForLines(const Rect& region, const std::string& squeezed);
  // Sends `report` (a board command) until the region shows `number`; gives the number last read.
  // For the first report after the board is plugged: the handles the board counts may include
  // one the panel opens for a moment to learn what the device is, or one it has closed whose
  // close the board has not yet seen, so a single report may come before the panel reads.
  std::string SendUntilNumber(const std::string& report, const Rect& region,
                              const std::string& number);
  // The window's client area has this size, it is centred on the screen (frame included), and it
  // can be neither resized nor maximised.
  void ExpectFixedCentredWindow(int width, int height);
  // Closes the window as its close button does, and gives the panel's exit code.
  std::optional<int> Close();

  Desktop desktop;
  std::unique_ptr<PanelRun> run;
  unsigned long window = 0;
};

// Texts compared without blanks and case, which OCR does not get reliably.
std::string Squeeze(const std::string& text);
// The first decimal number in an OCR text ("25.0 °C" -> "25.0").
std::string NumberIn(const std::string& text);

}  // namespace e2e
