// trend, the whole program with its window shown, while the virtual board floods it with 1,000
// reports a second (60 s unless told), beside a bare read loop on the same node.
//
//   trend_rate_bench [seconds] [reports per second]     (run by rate.sh on a display of its own)
//
// The bench enters the virtual board's sandbox itself, plugs a board and starts two processes
// that read it side by side: trend (exec'd as a user runs it) and a bare loop (a forked child
// that polls and reads the node, nothing else). The board sends temperatures that wander with
// noise on them and changes a button every two seconds. What is measured covers the sending
// alone, from a moment after trend has its window up and the board open:
//   trend          CPU of all its threads, in % of one core (goal: under 10 %), and its memory
//                  resident at the end and at most (goal: under 64 MB)
//   bare           the bare loop's CPU and the reports it read: the floor of reading at this rate
//   display        CPU of the display server (BENCH_DISPLAY_SERVER; goal: under 2 %)
//   redraws        frames drawn into trend's window a second, from XDamage: each distinct
//                  server time at which a part of it was drawn (goal: at most 60, the screen's
//                  pace)
// CPU comes from the scheduler (/proc/PID/task/*/schedstat).

// Before Xlib, whose macros (Status, None) would break them.
#include "bench/common/process_stats.hpp"
#include "tools/vboard/board.hpp"
#include "tools/vboard/sandbox.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#undef Status  // Xlib's, which would hide the board's Status()
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kMaxProgramPercent = 10;
constexpr double kMaxDisplayPercent = 2;
constexpr double kMaxMegabytes = 64;
constexpr double kMaxRedraws = 60;

// The client window named `name` under `window`, or 0.
Window FindWindow(Display* display, Window window, const char* name) {
  char* title = nullptr;
  if (XFetchName(display, window, &title) && title != nullptr) {
    const bool match = std::strcmp(title, name) == 0;
    XFree(title);
    if (match) return window;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    found = FindWindow(display, children[i], name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Counts the frames drawn into a window, on a thread of its own, while counting is on: the
// distinct server times of its damage rectangles.
class RedrawCounter {
 public:
  RedrawCounter(Display* display, Window window)
      : display_(display), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &error_base)) return;
    damage_ = XDamageCreate(display_, window, XDamageReportRawRectangles);
    XSync(display_, False);
    thread_ = std::thread([this] { Run(); });
  }
  ~RedrawCounter() {
    const std::uint64_t one = 1;
    if (thread_.joinable() && ::write(stop_fd_, &one, sizeof one) == sizeof one) thread_.join();
    ::close(stop_fd_);
  }
  RedrawCounter(const RedrawCounter&) = delete;
  RedrawCounter& operator=(const RedrawCounter&) = delete;

  bool ok() const { return damage_ != 0; }
  void Count(bool on) { counting_ = on; }
  long Frames() const { return frames_; }

 private:
  void Run() {
    Time last = 0;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != damage_event_ + XDamageNotify) continue;
        const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
        if (counting_ && damage.timestamp != last) ++frames_;
        last = damage.timestamp;
      }
      pollfd watch[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0 || watch[1].revents != 0) return;
      XEventsQueued(display_, QueuedAfterReading);
    }
  }

  Display* display_;
  const int stop_fd_;
  int damage_event_ = 0;
  Damage damage_ = 0;
  std::atomic<bool> counting_{false};
  std::atomic<long> frames_{0};
  std::thread thread_;
};

double Megabytes(long kib) { return kib < 0 ? -1 : static_cast<double>(kib) * 1024 / 1e6; }

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

const char* Verdict(bool ok) { return ok ? "ok" : "OVER"; }

// Waits for `done` up to `limit`; false when it never came.
template <typename Done>
bool WaitFor(Done done, Clock::duration limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (seconds <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: %s [seconds] [reports per second]\n", argv[0]);
    return 64;
  }
  const char* server_text = std::getenv("BENCH_DISPLAY_SERVER");
  const pid_t server = server_text ? static_cast<pid_t>(std::atol(server_text)) : 0;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "trend_rate_bench: no X display\n");
    return 69;
  }
  vboard::SandboxPaths paths;
  if (const std::string problem = vboard::EnterSandbox(paths); !problem.empty()) {
    std::fprintf(stderr, "no sandbox here: %s\n", problem.c_str());
    return 69;
  }
  int exit = 1;
  {
    vboard::SandboxTransport transport(paths);
    if (const std::string problem = transport.Start(); !problem.empty()) {
      std::fprintf(stderr, "the board cannot start: %s\n", problem.c_str());
      return 69;
    }
    vboard::Board board(transport);
    vboard::DeviceConfig config;
    config.hidraw = 0;
    if (board.Plug(config) != "") return 69;

    const pid_t trend = ::fork();
    if (trend == 0) {
      ::execl(TREND_BINARY, "trend", nullptr);
      ::_exit(127);
    }
    Window window = 0;
    const bool shown = WaitFor(
        [&] { return (window = FindWindow(display, DefaultRootWindow(display), "Trend")) != 0; },
        15s);
    const bool opened = shown && WaitFor([&] { return board.Status("board")->opens >= 1; }, 15s);

    // The bare loop reads from before the first report to after the last.
    const auto sending =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto start_by = Clock::now() + 2s;  // trend settles after its start
    int counts[2];
    if (::pipe2(counts, O_CLOEXEC) != 0) return 71;
    const pid_t bare = ::fork();
    if (bare == 0) bench::BareReadLoop("/dev/hidraw0", start_by + sending + 1s, counts[1]);

    std::optional<RedrawCounter> redraws;
    if (shown) redraws.emplace(display, window);
    if (!shown || !opened || !redraws->ok() ||
        !WaitFor([&] { return board.Status("board")->opens >= 2; }, 10s)) {
      std::fprintf(stderr, "trend_rate_bench: %s\n",
                   !shown           ? "trend's window did not appear within 15 s"
                   : !opened        ? "trend did not open the board within 15 s"
                   : !redraws->ok() ? "no XDamage on this display"
                                    : "the bare loop did not open the board");
    } else {
      std::this_thread::sleep_until(start_by);
      const std::string load = LoadAverage();
      const double trend_start = bench::CpuSeconds(trend), bare_start = bench::CpuSeconds(bare),
                   server_start = server > 0 ? bench::CpuSeconds(server) : 0;
      const auto started = Clock::now();
      redraws->Count(true);

      // Temperatures wander around 22 degC by a few degrees, with noise; a button changes every
      // two seconds.
      const long total = static_cast<long>(seconds * rate);
      const auto period = std::chrono::duration<double>(1.0 / rate);
      std::uint32_t noise = 1;
      std::uint8_t buttons = 0x3F;
      long button_reports = 0;
      for (long i = 0; i < total; ++i) {
        std::this_thread::sleep_until(started +
                                      std::chrono::duration_cast<Clock::duration>(period * i));
        if (i % (2 * rate) == rate) {
          buttons ^= static_cast<std::uint8_t>(1u << (i / (2 * rate) % 6));
          board.SendButtons("board", buttons);
          ++button_reports;
          continue;
        }
        noise = noise * 1103515245u + 12345u;
        const double drift = 32 * std::sin(static_cast<double>(i) / (rate * 20.0));
        board.SendTemperature("board",
                              352 + static_cast<int>(drift) + static_cast<int>(noise >> 28) - 8);
      }
      std::this_thread::sleep_for(200ms);  // the last reports are read and drawn
      redraws->Count(false);
      const double wall = std::chrono::duration<double>(Clock::now() - started).count();
      const double trend_cpu = bench::CpuSeconds(trend) - trend_start;
      const double bare_cpu = bench::CpuSeconds(bare) - bare_start;
      const double server_cpu = server > 0 ? bench::CpuSeconds(server) - server_start : -1;
      const double resident = Megabytes(bench::StatusKiB(trend, "VmRSS"));
      const double peak = Megabytes(bench::StatusKiB(trend, "VmHWM"));
      long bare_count = 0;
      (void)!::read(counts[0], &bare_count, sizeof bare_count);

      const double trend_percent = 100 * trend_cpu / wall, bare_percent = 100 * bare_cpu / wall;
      const double server_percent = 100 * server_cpu / wall;
      const double per_second = static_cast<double>(redraws->Frames()) / wall;
      std::printf(
          "trend with its window shown, the board sending %d reports/s for %.0f s"
          " (%ld of them button changes); load average before: %s\n",
          rate, seconds, button_reports, load.c_str());
      std::printf("  sent       %ld\n", total);
      std::printf("  bare       %ld read            CPU %6.2f %% of a core\n", bare_count,
                  bare_percent);
      std::printf(
          "  trend      CPU %6.2f %% of a core (%.1f x the bare loop)   goal under %.0f %%   %s\n",
          trend_percent, bare_percent > 0 ? trend_percent / bare_percent : 0, kMaxProgramPercent,
          Verdict(trend_percent < kMaxProgramPercent));
      std::printf(
          "             memory %.1f MB resident (at most %.1f MB)      goal under %.0f MB   %s\n",
          resident, peak, kMaxMegabytes, Verdict(peak >= 0 && peak < kMaxMegabytes));
      if (server > 0) {
        std::printf(
            "  display    CPU %6.2f %% of a core                       goal under %.0f %%    %s\n",
            server_percent, kMaxDisplayPercent, Verdict(server_percent < kMaxDisplayPercent));
      } else {
        std::printf("  display    unknown: set BENCH_DISPLAY_SERVER (rate.sh does)\n");
      }
      std::printf(
          "  redraws    %.1f a second (%ld frames)                   goal at most %.0f   %s\n",
          per_second, redraws->Frames(), kMaxRedraws, Verdict(per_second <= kMaxRedraws));
      exit = bare_count == total && trend_percent < kMaxProgramPercent && peak >= 0 &&
                     peak < kMaxMegabytes && per_second <= kMaxRedraws &&
                     (server <= 0 || server_percent < kMaxDisplayPercent)
                 ? 0
                 : 1;
    }
    redraws.reset();
    ::kill(trend, SIGTERM);
    int status = 0;
    ::waitpid(trend, &status, 0);
    std::printf("  trend ended with %d after SIGTERM\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    ::kill(bare, SIGKILL);
    ::waitpid(bare, nullptr, 0);
  }
  vboard::LeaveSandbox(paths);
  XCloseDisplay(display);
  return exit;
}
