// Measures how long a panel takes from the board sending a temperature report to the new text
// being on screen, and how old the reading it shows is while the board streams reports and after
// it stops mid-stream.
//
//   e2e_latency SOCKET WINDOW X Y WIDTH HEIGHT REPORTS [STREAM_SECONDS [STOPS]]
//
// The clock starts just before the report is handed to the board over its control channel and
// stops when the temperature field's pixels (the region X Y WIDTH HEIGHT of the client window)
// equal the rendering of the new value. The field is checked at once and again at every XDamage
// event on the window, so the wait costs no polling. A first pass over the values learns their
// renderings: what the field shows once nothing has changed in it for a while.
//
// Streams (STREAM_SECONDS each, 10 unless told; 0 for none): the board sends at 5 and at 1,000
// reports a second while the field is watched. Each reading seen on screen is matched to the
// reports that carried its value, and its age is the time since the first of the latest run of
// them was sent (so an age is never understated). At 1,000 a second the value changes every 4
// reports and comes round again after 400 ms; a panel whose reading lags further than that shows
// ages that are wrong but spread over the whole 400 ms, far above the goal.
//
// Stops (STOPS of them, 20 unless told): the board streams at 1,000 reports a second for 200 to
// 500 ms and stops. From its last report on, every reading that appears is timed as above until
// the board's last reading is on screen (or 5 s have passed): a panel that still shows older
// readings after the stop shows them here, and the last reading's age is how long the panel took
// to catch up with the board. A panel that takes one report every 100 ms shows, after a stop, the
// up to 32 readings its handle keeps, oldest first, as a Windows handle does: up to 3.2 s late.
//
// Each stream and stop begins once the field has been still for 200 ms, so that a reading of the
// phase before, drawn late, is not taken for one of its own.

// Before Xlib, whose macros (Status, None) would break it.
#include "tools/vboard/control.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Raw values for 10 to 109 degrees in whole degrees: each one renders differently in both panels.
constexpr int kValues = 100;
int RawValue(int k) { return 160 + 16 * k; }

class Field {
 public:
  Field(Display* display, Window window, int x, int y, int width, int height)
      : display_(display), window_(window), x_(x), y_(y), width_(width), height_(height) {
    int error_base = 0;
    if (XDamageQueryExtension(display_, &damage_event_, &error_base)) {
      damage_ = XDamageCreate(display_, window_, XDamageReportNonEmpty);
    }
  }
  bool ok() const { return damage_ != 0; }

  std::vector<char> Pixels() {
    XImage* image = XGetImage(display_, window_, x_, y_, width_, height_, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    std::vector<char> pixels(image->data, image->data + image->bytes_per_line * image->height);
    XDestroyImage(image);
    return pixels;
  }
  // Forgets the damage so far.
  void Settle() {
    XDamageSubtract(display_, damage_, None, None);
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }
  // Waits until the window has had no damage for `still`.
  void WaitUntilStill(std::chrono::milliseconds still) {
    while (WaitForDamage(Clock::now() + still)) {
    }
  }
  // Waits for damage to the window until `deadline`; false when none came.
  bool WaitForDamage(Clock::time_point deadline) {
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == damage_event_ + XDamageNotify) {
          XDamageSubtract(display_, damage_, None, None);
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd = {ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
      XEventsQueued(display_, QueuedAfterReading);
    }
  }

 private:
  Display* display_;
  Window window_;
  int x_, y_, width_, height_;
  int damage_event_ = 0;
  Damage damage_ = 0;
};

// Sends reports at a steady rate on a thread of its own, logging when each run of one value began.
class Stream {
 public:
  struct Run {
    Clock::time_point sent;  // just before the run's first report went to the board
    int value;               // index of the value
  };

  Stream(const vboard::ControlClient& board, int rate, int reports)
      : board_(board),
        rate_(rate),
        hold_(rate >= 100 ? 4 : 1),
        runs_((reports + hold_ - 1) / hold_) {
    thread_ = std::thread([this, reports] { Send(reports); });
  }
  ~Stream() { thread_.join(); }

  bool done() const { return done_; }
  int sent() const { return sent_; }
  bool failed() const { return failed_; }
  // The last run begun; once done, the board's last reading.
  const Run& LastRun() const {
    return runs_[runs_started_.load(std::memory_order_acquire) - 1];
  }
  // Once done: just before the last report went to the board.
  Clock::time_point StoppedAt() const { return stopped_at_; }
  // The latest run of `value` that began before `seen`, or nothing within one round of values.
  const Run* LatestRunOf(int value, Clock::time_point seen) const {
    const int started = runs_started_.load(std::memory_order_acquire);
    for (int i = started - 1; i >= 0 && i >= started - kValues; --i) {
      if (runs_[i].value == value && runs_[i].sent <= seen) return &runs_[i];
    }
    return nullptr;
  }
  static int ValueOf(int run) { return (run * 37 + 11) % kValues; }

 private:
  void Send(int reports) {
    const auto start = Clock::now();
    for (int i = 0; i < reports && !failed_; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate_));
      const int run = i / hold_;
      if (i % hold_ == 0) {
        runs_[run] = Run{Clock::now(), ValueOf(run)};
        runs_started_.store(run + 1, std::memory_order_release);
      }
      stopped_at_ = Clock::now();
      failed_ = !board_.Call("temp board " + std::to_string(RawValue(ValueOf(run)))).empty();
      ++sent_;
    }
    done_ = true;
  }

  const vboard::ControlClient& board_;
  const int rate_;
  const int hold_;
  std::vector<Run> runs_;
  Clock::time_point stopped_at_;  // written before done_ is set
  std::atomic<int> runs_started_{0};
  std::atomic<int> sent_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8 || argc > 10) {
    std::fprintf(stderr,
                 "usage: e2e_latency SOCKET WINDOW X Y WIDTH HEIGHT REPORTS"
                 " [STREAM_SECONDS [STOPS]]\n");
    return 2;
  }
  const int stream_seconds = argc >= 9 ? std::atoi(argv[8]) : 10;
  const int stops = argc >= 10 ? std::atoi(argv[9]) : 20;
  const vboard::ControlClient board(argv[1]);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "e2e_latency: no X display\n");
    return 1;
  }
  Field field(display, std::strtoul(argv[2], nullptr, 0), std::atoi(argv[3]), std::atoi(argv[4]),
              std::atoi(argv[5]), std::atoi(argv[6]));
  const int reports = std::atoi(argv[7]);
  if (!field.ok() || reports < 1) {
    std::fprintf(stderr, "e2e_latency: no XDamage on this display, or no reports asked for\n");
    return 1;
  }
  auto send = [&](int k) {
    const std::string error = board.Call("temp board " + std::to_string(RawValue(k)));
    if (!error.empty()) std::fprintf(stderr, "e2e_latency: %s\n", error.c_str());
    return error.empty();
  };

  // Learn each value's rendering: the field once it has changed and then been still for 200 ms.
  std::vector<std::vector<char>> rendering(kValues);
  for (int k = 0; k < kValues; ++k) {
    const std::vector<char> before = field.Pixels();
    field.Settle();
    if (!send(k)) return 1;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (field.Pixels() == before) {
      if (!field.WaitForDamage(deadline)) {
        std::fprintf(stderr, "e2e_latency: the field did not change for value %d\n", RawValue(k));
        return 1;
      }
    }
    field.WaitUntilStill(std::chrono::milliseconds(200));
    rendering[k] = field.Pixels();
  }
  std::vector<std::vector<char>> distinct = rendering;
  std::sort(distinct.begin(), distinct.end());
  if (std::unique(distinct.begin(), distinct.end()) != distinct.end()) {
    std::fprintf(stderr, "e2e_latency: two values look the same in the field: wrong region?\n");
    return 1;
  }

  // Back to back, each report goes out as soon as the one before is on screen; spaced, the panel
  // has been idle for a while first, as between the board's readings.
  int missed = 0, next = 0;
  for (const auto& [gap, label] : {std::pair{0, "back to back"}, std::pair{150, "spaced 150 ms"}}) {
    std::vector<double> latencies, calls;
    for (int i = 0; i < reports; ++i) {
      const int k = (next++ * 37 + 50) % kValues;  // never the value shown before
      ::usleep(static_cast<useconds_t>(gap) * 1000);
      field.Settle();
      const auto sent = Clock::now();
      if (!send(k)) return 1;
      calls.push_back(Ms(Clock::now() - sent).count());
      const auto deadline = sent + std::chrono::seconds(2);
      bool shown = field.Pixels() == rendering[k];
      while (!shown && field.WaitForDamage(deadline)) shown = field.Pixels() == rendering[k];
      if (shown) {
        latencies.push_back(Ms(Clock::now() - sent).count());
      } else {
        ++missed;  // drawn differently from what was learnt, or not at all within 2 s
      }
    }
    if (latencies.empty()) {
      std::fprintf(stderr, "e2e_latency: no report was seen on screen\n");
      return 1;
    }
    std::printf(
        "  %s: %zu of %d shown, median %.2f ms, 99th percentile %.2f ms, max %.2f ms"
        " (the control call: median %.2f ms)\n",
        label, latencies.size(), reports, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
        Percentile(latencies, 1.0), Percentile(calls, 0.5));
  }

  // Streams: what the field shows while the board sends at a steady rate.
  std::unordered_map<std::string_view, int> value_of;
  for (int k = 0; k < kValues; ++k) {
    value_of.emplace(std::string_view(rendering[k].data(), rendering[k].size()), k);
  }
  bool stale = false;
  for (const int rate : {5, 1000}) {
    if (stream_seconds <= 0) break;
    // A reading of the phase before, drawn late, would be taken for one of this stream.
    field.WaitUntilStill(std::chrono::milliseconds(200));
    Stream stream(board, rate, rate * stream_seconds);
    std::vector<double> ages;
    std::vector<char> last_shown;
    while (!stream.done()) {
      if (!field.WaitForDamage(Clock::now() + std::chrono::milliseconds(200))) continue;
      const auto seen = Clock::now();
      std::vector<char> pixels = field.Pixels();
      if (pixels == last_shown) continue;
      last_shown = pixels;
      auto found = value_of.find(std::string_view(pixels.data(), pixels.size()));
      if (found == value_of.end()) continue;  // caught while being drawn
      if (const Stream::Run* run = stream.LatestRunOf(found->second, seen)) {
        ages.push_back(Ms(seen - run->sent).count());
      }
    }
    if (stream.failed()) {
      std::fprintf(stderr, "e2e_latency: the board refused a report of the stream\n");
      return 1;
    }
    if (ages.empty()) {
      std::printf("  stream of %d reports/s: no reading seen on screen\n", rate);
      stale = true;
      continue;
    }
    std::printf(
        "  stream of %d reports/s for %d s: %d sent, %zu readings seen, age median %.1f ms,"
        " 99th percentile %.1f ms, max %.1f ms%s\n",
        rate, stream_seconds, stream.sent(), ages.size(), Percentile(ages, 0.5),
        Percentile(ages, 0.99), Percentile(ages, 1.0),
        rate == 1000 ? " (goal: at most 50 ms)" : "");
  }

  // Stops mid-stream: the readings that appear from the board's last report on.
  std::vector<double> last_ages, ages_after_stop;
  for (int i = 0; i < stops; ++i) {
    field.WaitUntilStill(std::chrono::milliseconds(200));
    Stream stream(board, 1000, 200 + i * 53 % 300);
    std::vector<char> shown = field.Pixels();
    auto shown_at = Clock::now();
    std::optional<Clock::time_point> deadline;  // once the stream is done
    for (;;) {
      if (!deadline && stream.done()) {
        const Stream::Run& last = stream.LastRun();
        // The last reading may have reached the screen before the last report went out.
        if (shown == rendering[last.value] && shown_at >= last.sent) {
          last_ages.push_back(Ms(shown_at - last.sent).count());
          break;
        }
        deadline = Clock::now() + std::chrono::seconds(5);
      }
      // While the stream lasts, wake now and then to notice its end.
      if (!field.WaitForDamage(deadline ? *deadline
                                        : Clock::now() + std::chrono::milliseconds(10))) {
        if (deadline) break;
        continue;
      }
      shown_at = Clock::now();
      std::vector<char> pixels = field.Pixels();
      if (pixels == shown) continue;
      shown = std::move(pixels);
      if (!stream.done() || shown_at < stream.StoppedAt()) continue;
      auto found = value_of.find(std::string_view(shown.data(), shown.size()));
      if (found == value_of.end()) continue;  // caught while being drawn
      if (const Stream::Run* run = stream.LatestRunOf(found->second, shown_at)) {
        ages_after_stop.push_back(Ms(shown_at - run->sent).count());
      }
      if (found->second == stream.LastRun().value) {
        last_ages.push_back(ages_after_stop.back());
        break;
      }
    }
    if (stream.failed()) {
      std::fprintf(stderr, "e2e_latency: the board refused a report of the stream\n");
      return 1;
    }
  }
  if (stops > 0) {
    if (last_ages.empty()) {
      std::printf("  stops mid-stream: the board's last reading never reached the screen\n");
      stale = true;
    } else {
      std::printf(
          "  stops after streaming 1000 reports/s: the last reading on screen after %zu of %d"
          " stops, %.1f ms after it was sent (median; max %.1f ms); readings shown after the"
          " stop: %zu, the oldest %.1f ms old (goal: at most 50 ms old for a panel that reads as"
          " reports come)\n",
          last_ages.size(), stops, Percentile(last_ages, 0.5), Percentile(last_ages, 1.0),
          ages_after_stop.size(),
          ages_after_stop.empty() ? 0.0 : Percentile(ages_after_stop, 1.0));
    }
  }
  XCloseDisplay(display);
  return missed == 0 && !stale ? 0 : 1;
}
