/*
 * Runs panel binaries inside the virtual board's sandbox and checks them the way a person would,
 * through the X server and command-line tools. Process spawns a child with stdout and stderr in a
 * temp log, reaps it by polling, and kills it on destruction. Desktop looks up windows by title
 * from the window manager's client list, and reads geometry and hints from X properties. It clicks
 * and types with xdotool, and reads text by piping an ImageMagick screenshot through crop and
 * threshold into tesseract. PanelRun wraps one sandbox run together with its control socket.
 * PanelTest ties these together: SetUp skips when tools are missing, and Start must run before any
 * other helper, since it sets `run` and `window`.
 */
#include "tests/e2e/harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shared by every Unique call, so names made in one process never repeat.
std::atomic<int> counter{0};

std::string Unique(const std::string& stem) {
  // The pid keeps parallel test processes apart, e.g. "/tmp/e2e-log-4321-0", then "-1" on the next
  // call.
  return "/tmp/" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Runs a shell command; gives its standard output, or nothing when it failed.
std::optional<std::string> Shell(const std::string& command) {
  // Stderr is discarded, so the result holds stdout only.
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  // A nonzero exit status discards whatever was read, so callers can use the result as a success
  // flag.
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

// xdotool and import are given window ids in this hex form.
std::string Hex(unsigned long window) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", window);
  return text;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv) : log_(Unique("e2e-log")) {
  std::vector<char*> args;
  // exec does not write to argv; the strings live in `argv` until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdout goes to the log and stderr is duplicated onto it, so Output shows both streams
  // interleaved.
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // On a failed spawn pid_ stays -1: Wait then returns nothing at once, and the destructor sends
  // no signal.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  // A cached code_ means the child was already reaped; signalling that pid again could hit an
  // unrelated process.
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGTERM);
    // SIGKILL is sent only when SIGTERM has not ended the child within 5 s.
    if (!Wait(5s)) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
  }
  // The log goes with the object, so Output must be read before destruction.
  std::filesystem::remove(log_);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // The code is cached because a reaped child cannot be waited for twice.
  if (code_ || pid_ <= 0) return code_;
  const auto deadline = Clock::now() + timeout;
  // do-while checks at least once, so Wait(0ms) works as a non-blocking poll.
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child killed by SIGTERM (15) reports 143.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

std::string Process::Output() const {
  // Rereads the whole log on each call, including output still being written.
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// display_ may be null here; callers check ok() before use.
Desktop::Desktop() : display_(XOpenDisplay(nullptr)), scratch_(Unique("e2e-shot")) {
  // A window may vanish between listing and asking (a message box being dismissed): Xlib's
  // default handler would end the test for that.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

Desktop::~Desktop() {
  if (display_ != nullptr) XCloseDisplay(display_);
  // Removes the two scratch images that Read writes.
  for (const char* suffix : {".png", "-ocr.png"}) std::filesystem::remove(scratch_ + suffix);
}

namespace {

std::vector<unsigned long> Property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  // Fetches at most 1024 items. A property missing or of another type yields an empty vector.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type,
                         &actual, &format, &count, &remaining, &data) == Success &&
      data != nullptr) {
    // Xlib hands format-32 data back as an array of C longs, hence unsigned long rather than
    // 32-bit values. Other formats are ignored.
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

std::string Title(Display* display, Window window) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The UTF-8 EWMH name is preferred; the legacy WM_NAME is the fallback when it is absent.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 256,
                         False, XInternAtom(display, "UTF8_STRING", False), &actual, &format,
                         &count, &remaining, &data) == Success &&
      data != nullptr) {
    // For format 8, count is in bytes, so the title is not cut at an embedded NUL.
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

std::vector<unsigned long> Desktop::WindowsTitled(const std::string& title) {
  std::vector<unsigned long> found;
  const Window root = DefaultRootWindow(display_);
  // Only windows the window manager lists count, in its order, and titles must match exactly.
  for (unsigned long window : Property(display_, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
    if (Title(display_, window) == title) found.push_back(window);
  }
  return found;
}

std::optional<unsigned long> Desktop::WaitForWindow(const std::string& title,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  do {
    const auto windows = WindowsTitled(title);
    // Gives the first match only, even if several windows share the title.
    if (!windows.empty()) return windows.front();
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

Rect Desktop::ClientArea(unsigned long window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, window, &attributes);
  int x = 0, y = 0;
  Window child = None;
  // Translating the client origin (0,0) to root gives screen coordinates. The attribute size
  // excludes the window manager's frame.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

Rect Desktop::OuterArea(unsigned long window) {
  Rect area = ClientArea(window);
  const auto extents = Property(display_, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  // Example: client at 100,150, size 227x219, with extents 2,2,24,2 gives outer 98,126, size
  // 231x245.
  if (extents.size() == 4) {  // left, right, top, bottom
    area.x -= static_cast<int>(extents[0]);
    area.y -= static_cast<int>(extents[2]);
    area.width += static_cast<int>(extents[0] + extents[1]);
    area.height += static_cast<int>(extents[2] + extents[3]);
  }
  return area;
}

Rect Desktop::Screen() {
  const int screen = DefaultScreen(display_);
  return {0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

bool Desktop::HasState(unsigned long window, const char* state) {
  const Atom wanted = XInternAtom(display_, state, False);
  const auto states = Property(display_, window, "_NET_WM_STATE", XA_ATOM);
  return std::find(states.begin(), states.end(), wanted) != states.end();
}

bool Desktop::FixedSize(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  // Windows without WM_NORMAL_HINTS count as resizable.
  if (XGetWMNormalHints(display_, window, &hints, &supplied) == 0) return false;
  const Rect area = ClientArea(window);
  return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == area.width &&
         hints.max_width == area.width && hints.min_height == area.height &&
         hints.max_height == area.height;
}

bool Desktop::HasMaximizeAction(unsigned long window) {
  const auto actions = Property(display_, window, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM);
  const Atom horizontal = XInternAtom(display_, "_NET_WM_ACTION_MAXIMIZE_HORZ", False);
  const Atom vertical = XInternAtom(display_, "_NET_WM_ACTION_MAXIMIZE_VERT", False);
  // Either maximize direction alone counts as a maximize action.
  return std::any_of(actions.begin(), actions.end(),
                     [&](unsigned long a) { return a == horizontal || a == vertical; });
}

void Desktop::Close(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // The WM_DELETE_WINDOW protocol lets the client close itself, as it would for its close button,
  // instead of being destroyed.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  // Flushed now because nothing later on this connection may flush the queued event.
  XFlush(display_);
}

int Desktop::Pid(unsigned long window) {
  const auto pid = Property(display_, window, "_NET_WM_PID", XA_CARDINAL);
  return pid.empty() ? 0 : static_cast<int>(pid.front());
}

void Desktop::Click(unsigned long window, int x, int y) {
  // The coordinates are relative to the window's client area. The tool's result is ignored.
  Shell("xdotool mousemove --window " + Hex(window) + " " + std::to_string(x) + " " +
        std::to_string(y) + " click 1");
}

void Desktop::Key(unsigned long window, const std::string& key) {
  // --sync waits until the window is active, so the key reaches it and not the previous focus.
  Shell("xdotool windowactivate --sync " + Hex(window) + " key " + key);
}

bool Desktop::Screenshot(unsigned long window, const std::string& path) {
  return Shell("import -window " + Hex(window) + " png:" + path).has_value();
}

Pixels Desktop::Capture(unsigned long window) {
  Pixels pixels;
  XWindowAttributes attributes{};
  // A window that is gone fails here, and its Pixels stay 0x0 and empty.
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return pixels;
  XImage* image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height,
                            AllPlanes, ZPixmap);
  if (image == nullptr) return pixels;
  // Each channel's share of a pixel value, as the image's masks place it.
  const auto channel = [](unsigned long value, unsigned long mask) {
    if (mask == 0) return 0ul;
    // Shifts mask and value down together until the mask's low bit is set. The masked value is
    // then scaled to 0-255; e.g. a 5-bit mask 0xF800 becomes 0x1F, and 31 maps to 255.
    while ((mask & 1) == 0) {
      mask >>= 1;
      value >>= 1;
    }
    return (value & mask) * 255 / mask;
  };
  pixels.width = attributes.width;
  pixels.height = attributes.height;
  pixels.rgb.reserve(static_cast<std::size_t>(pixels.width) * pixels.height);
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      const unsigned long value = XGetPixel(image, x, y);
      // Packs the channels as 0xRRGGBB, whatever the visual's own layout.
      pixels.rgb.push_back(static_cast<std::uint32_t>(channel(value, image->red_mask) << 16 |
                                                      channel(value, image->green_mask) << 8 |
                                                      channel(value, image->blue_mask)));
    }
  }
  XDestroyImage(image);
  return pixels;
}

std::string Desktop::Read(unsigned long window, const Rect& r, bool lines) {
  const std::string shot = scratch_ + ".png";
  const std::string prepared = scratch_ + "-ocr.png";
  if (!Screenshot(window, shot)) return {};
  // Crop geometry in ImageMagick form, e.g. {4,4,162,16} gives "162x16+4+4".
  const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                           std::to_string(r.x) + "+" + std::to_string(r.y);
  // +repage drops the crop offset. Doubling, a grey threshold and a white margin help tesseract
  // with small UI fonts.
  if (!Shell("convert " + shot + " -crop " + crop + " +repage -resize 200% -colorspace Gray " +
             "-threshold 55% -bordercolor white -border 10 " + prepared)) {
    return {};
  }
  // Page segmentation mode 6 reads a uniform block of lines; mode 7 reads one line.
  std::string text =
      Shell("tesseract " + prepared + " stdout --psm " + (lines ? "6" : "7")).value_or("");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string Desktop::ReadUntil(unsigned long window, const Rect& region,
                               const std::function<bool(const std::string&)>& accept,
                               std::chrono::milliseconds timeout, bool lines,
                               const std::function<void()>& send) {
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> sent;
  std::string text;
  do {
    // send runs on the first pass and then at most every 500 ms, however long each Read takes.
    if (send && (!sent || Clock::now() - *sent >= 500ms)) {
      send();
      sent = Clock::now();
    }
    text = Read(window, region, lines);
    // The loop body runs at least once, so even a zero timeout reads once; the last text is
    // returned whether accepted or not.
    if (accept(text)) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < deadline);
  return text;
}

std::string MissingTools() {
  // Checks run in order and only the first reason is reported.
  if (std::getenv("DISPLAY") == nullptr) return "no X display (run under scripts/with-display)";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return "cannot open the X display";
  XCloseDisplay(display);
  for (const char* tool : {"xdotool", "tesseract", "import", "convert"}) {
    // `command -v` exits nonzero for an unknown name, and Shell turns that into nothing.
    if (!Shell(std::string("command -v ") + tool)) {
      return std::string(tool) + " is missing (scripts/install-deps installs it)";
    }
  }
  const std::string probe = Shell(std::string(VBOARD_BINARY) + " check").value_or("");
  // A failing probe also lands here, since Shell gives no output on a nonzero exit.
  if (probe.find("sandbox: available") == std::string::npos) {
    return "the virtual board's sandbox mode is not available here: " + probe;
  }
  return {};
}

std::string ArtifactsFolder() {
  // Creating an existing folder does nothing, so calling this each time is harmless.
  std::filesystem::create_directories(E2E_ARTIFACTS);
  return E2E_ARTIFACTS;
}

PanelRun::PanelRun(const std::string& panel, bool board, const std::vector<std::string>& arguments,
                   const std::string& before)
    : socket_(Unique("vboard-e2e") + ".sock"), control_(socket_) {
  std::vector<std::string> argv = {VBOARD_BINARY, "sandbox", "--control", socket_};
  if (!board) argv.push_back("--no-board");
  // The sandbox outlives the panel, so that the board can still be asked what it got.
  const std::string script =
      (before.empty() ? "" : before + "; ") +
      "\"$0\" \"$@\"; echo \"panel exit code $?\"; exec sleep 600";
  argv.insert(argv.end(), {"--", "sh", "-c", script, panel});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<Process>(argv);
  const auto deadline = Clock::now() + 5s;
  while (!control_.Call("list").empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

PanelRun::~PanelRun() {
  // The sandbox normally still sleeps; quit asks it to end before Process's destructor falls back
  // to signals.
  if (!process_->Wait(0ms)) {
    control_.Call("quit");
    process_->Wait(5s);
  }
}

void PanelRun::Ctl(const std::string& command) {
  // A non-fatal check; the command is appended to the failure message.
  EXPECT_EQ(control_.Call(command), "") << command;
}

std::optional<int> PanelRun::WaitForExit(std::chrono::milliseconds timeout) {
  static const std::regex exit_line("panel exit code ([0-9]+)");
  const auto deadline = Clock::now() + timeout;
  do {
    std::smatch match;
    const std::string output = process_->Output();
    // The panel's own exit status comes from the echoed line; the sandbox's exit code is a
    // different value.
    if (std::regex_search(output, match, exit_line)) return std::stoi(match[1]);
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

std::vector<std::string> PanelRun::Leds(const std::string& device) {
  std::vector<std::string> lines;
  control_.Call("leds " + device, &lines);
  return lines;
}

int PanelRun::Opens(const std::string& device) {
  std::vector<std::string> lines;
  control_.Call("list", &lines);
  for (const auto& line : lines) {
    std::smatch match;
    // The "<device> plugged" prefix keeps "board" from matching a listing for "second". A listed
    // device without a count gives 0.
    if (line.rfind(device + " plugged", 0) == 0 &&
        std::regex_search(line, match, std::regex("opens=([0-9]+)"))) {
      return std::stoi(match[1]);
    }
  }
  return 0;
}

bool PanelRun::WaitForOpens(int at_least, std::chrono::milliseconds timeout,
                            const std::string& device) {
  const auto deadline = Clock::now() + timeout;
  // The count is checked before the deadline, so a value already reached returns true at once.
  while (Opens(device) < at_least) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool PanelRun::WaitForLeds(std::size_t count, std::chrono::milliseconds timeout,
                           const std::string& device) {
  const auto deadline = Clock::now() + timeout;
  while (Leds(device).size() < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void PanelTest::SetUp() {
  // GTEST_SKIP ends SetUp, and the test body is then skipped.
  if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(desktop.ok());
}

void PanelTest::Start(const std::string& panel, const std::string& title, bool board,
                      const std::vector<std::string>& arguments, const std::string& before) {
  run = std::make_unique<PanelRun>(panel, board, arguments, before);
  const auto found = desktop.WaitForWindow(title, 10s);
  // On failure, the panel's log explains why no window appeared.
  ASSERT_TRUE(found) << run->process().Output();
  // Only set once the window is found; later helpers all act on it.
  window = *found;
}

std::string PanelTest::WaitForText(const Rect& region, const std::string& text) {
  // The squeezed last read is returned, e.g. "No Device" expected comes back as "nodevice".
  return Squeeze(desktop.ReadUntil(
      window, region, [&](const std::string& t) { return Squeeze(t) == Squeeze(text); }));
}

std::string PanelTest::WaitForNumber(const Rect& region, const std::string& number) {
  return NumberIn(desktop.ReadUntil(
      window, region, [&](const std::string& t) { return NumberIn(t) == number; }));
}

std::string PanelTest::SendUntilNumber(const std::string& report, const Rect& region,
                                       const std::string& number) {
  return NumberIn(desktop.ReadUntil(
      window, region, [&](const std::string& t) { return NumberIn(t) == number; }, 5s, false,
      [&] { run->Ctl(report); }));
}

std::string PanelTest::WaitForLines(const Rect& region, const std::string& squeezed) {
  // `squeezed` must already be squeezed; only the OCR text is squeezed here.
  return Squeeze(desktop.ReadUntil(
      window, region, [&](const std::string& t) { return Squeeze(t) == squeezed; }, 5s, true));
}

void PanelTest::ExpectFixedCentredWindow(int width, int height) {
  const Rect client = desktop.ClientArea(window);
  EXPECT_EQ(client.width, width);
  EXPECT_EQ(client.height, height);
  const Rect outer = desktop.OuterArea(window);
  const Rect screen = desktop.Screen();
  // Allows 1 pixel for integer halving: with screen 1024 and outer 231, x must be 395 to 397.
  EXPECT_NEAR(outer.x, (screen.width - outer.width) / 2, 1);
  EXPECT_NEAR(outer.y, (screen.height - outer.height) / 2, 1);
  EXPECT_TRUE(desktop.FixedSize(window));
  EXPECT_FALSE(desktop.HasMaximizeAction(window));
}

std::optional<int> PanelTest::Close() {
  desktop.Close(window);
  // The exit code comes from the sandbox log line, since the sandbox itself keeps running.
  return run->WaitForExit(5s);
}

std::string Squeeze(const std::string& text) {
  std::string squeezed;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      // "No HID device" becomes "nohiddevice".
      squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return squeezed;
}

std::string NumberIn(const std::string& text) {
  std::smatch match;
  // A separator and digits on both sides are required: "25.0 °C" gives "25.0", a bare "125" gives
  // nothing, and a comma is kept as read.
  static const std::regex number("-?[0-9]+[.,][0-9]+");
  return std::regex_search(text, match, number) ? match[0].str() : std::string();
}

}  // namespace e2e
