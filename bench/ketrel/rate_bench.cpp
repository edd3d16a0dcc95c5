// Ketrel's own form and HID controller, with its real window shown, reading the virtual board while
// a thread of this process makes the board send temperature reports at steady rates (by default
// 100, 500 and 1,000 a second, what a full-speed interrupt endpoint delivers at most). Meanwhile a
// bare reader (a thread that polls and reads the same node on a handle of its own, nothing else)
// reads the same reports, as the floor the form is measured against under the same load, and a
// second one hands each report over to a thread of its own and waits for it, as the controller
// does with the UI thread: the least that one synchronous hand-over per report costs here.
//
// Runs inside `vboard sandbox -- ketrel_rate_bench [seconds] [rounds] [rates...]` on a display of
// its own (see rate.sh, which gives the display server's process id in
// BENCH_DISPLAY_SERVER). Each round runs every rate for the given seconds; the figures of a
// rate add up its rounds, which evens out some of the noise of a shared machine.
//
// The form is made as Ketrel's main() makes it, on the platform's backend. Its controller's
// OnDeviceData is wrapped: the wrapper stamps each hand-over and passes it on to the form's own
// handler, so the temperature label changes with every report. The raw values count up, so the
// wrapper sees any report lost or out of order.
//
// Figures, per rate, beside their limits:
//   handed over      reports that reached the form's handler, in order, of those sent (all)
//   program          CPU of the process without the sending thread and the bare readers, in % of
//                    one core
//   bare             CPU of the bare reader at the same rate
//   ratio            program / bare (at most 1.3)
// and under each rate the bare reader with its hand-over, against the bare reader and the program.
//   display          CPU of the display server while the window shows the readings (at most 2 %)
//   send -> handler  from the control command that makes the board send a report to the start
//                    of the handler, p50 and p99
// then where the program's CPU goes (UI thread, read thread and its share inside reads), and the
// caption the window ends on, which must be the last report's.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/process_stats.hpp"
#include "ketrel/UnitMain.hpp"
#include "platform/hidsys/forwarding_services.hpp"
#include "platform/notify/device_change_source.hpp"
#include "protocol/board.hpp"
#include "tools/vboard/control.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMaxRatio = 1.3;
constexpr double kMaxDisplayPercent = 2.0;

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::int64_t CpuNanos(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::int64_t ThreadCpuNanos() { return CpuNanos(CLOCK_THREAD_CPUTIME_ID); }

// The time another process has run; 0 if unknown.
std::int64_t OtherCpuNanos(long pid) {
  return pid > 0 ? static_cast<std::int64_t>(bench::CpuSeconds(static_cast<pid_t>(pid)) * 1e9) : 0;
}

// The CPU clock of a thread that is alive while it is read.
clockid_t CpuClockOf(pthread_t thread) {
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  pthread_getcpuclockid(thread, &clock);
  return clock;
}

std::int64_t ProcessCpuNanos() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto nanos = [](const timeval& t) {
    return std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1'000;
  };
  return nanos(usage.ru_utime) + nanos(usage.ru_stime);
}

// The platform's services, unchanged, with the CPU that the reading thread spends inside reads
// (waiting for the node and reading it).
class ReadMeteredServices final : public hidsys::ForwardingServices {
 public:
  using ForwardingServices::ForwardingServices;

  std::int64_t CpuInReadsNanos() const { return cpu_in_reads_ns_.load(); }
  // The CPU clock of the thread that reads (one device is read here).
  clockid_t ReaderClock() const { return reader_clock_.load(); }

  hidsys::Bool ReadFile(hidsys::Handle handle, void* buffer, std::uint32_t length,
                        std::uint32_t* bytes_read, void* overlapped) override {
    reader_clock_.store(CpuClockOf(pthread_self()));
    const std::int64_t cpu_before = ThreadCpuNanos();
    const hidsys::Bool ok = inner().ReadFile(handle, buffer, length, bytes_read, overlapped);
    cpu_in_reads_ns_.fetch_add(ThreadCpuNanos() - cpu_before);
    return ok;
  }

 private:
  std::atomic<std::int64_t> cpu_in_reads_ns_{0};
  std::atomic<clockid_t> reader_clock_{CLOCK_THREAD_CPUTIME_ID};
};

// Makes the board send temperature reports first..first+count-1 at `rate` a second. Report i is
// due one period after report i-1 was due, so the rate holds on average; a sender that was held
// up catches up, but sends no two reports less than half a period apart, as an endpoint polled
// once a period never delivers a burst. `on_send` runs just before each report is asked for.
std::string SendReports(const vboard::ControlClient& control, int rate, int first, int count,
                        const std::function<void(int raw)>& on_send) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const auto start = Clock::now();
  auto last = start - period;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(std::max(start + period * i, last + period / 2));
    last = Clock::now();
    on_send(first + i);
    if (std::string error = control.Call("temp board " + std::to_string(first + i));
        !error.empty()) {
      return "control: " + error;
    }
  }
  return {};
}

// The board's node, the only hidraw node in the sandbox.
std::string BoardNode() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    if (entry.path().filename().string().starts_with("hidraw")) return entry.path();
  }
  return {};
}

// The floors: a thread that polls and reads the node on a handle of its own and does nothing else,
// until it is told to stop. With `hand_over`, it hands each report to a second thread, which waits
// for it in poll() as a UI thread waits for events, and waits until that thread has answered: one
// synchronous hand-over per report, as the controller makes, with no handler and no window.
class BareReader {
 public:
  BareReader(const std::string& node, bool hand_over)
      : fd_(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        stop_fd_(::eventfd(0, EFD_CLOEXEC)),
        to_receiver_(hand_over ? ::eventfd(0, EFD_CLOEXEC) : -1),
        to_reader_(hand_over ? ::eventfd(0, EFD_CLOEXEC) : -1),
        hand_over_(hand_over) {
    if (!Reading()) return;
    thread_ = std::thread([this] { Run(); });
    if (hand_over) receiver_ = std::thread([this] { Receive(); });
    while (!clocks_ready_.load()) std::this_thread::yield();
  }
  ~BareReader() {
    const std::uint64_t one = 1;
    if (thread_.joinable() && ::write(stop_fd_, &one, sizeof one) == sizeof one) {
      thread_.join();
      if (receiver_.joinable()) receiver_.join();
    }
    for (const int fd : {fd_, stop_fd_, to_receiver_, to_reader_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  BareReader(const BareReader&) = delete;
  BareReader& operator=(const BareReader&) = delete;

  bool Reading() const {
    return fd_ >= 0 && stop_fd_ >= 0 && (!hand_over_ || (to_receiver_ >= 0 && to_reader_ >= 0));
  }
  std::int64_t Cpu() const {
    if (!Reading()) return 0;
    return CpuNanos(reader_clock_) + (hand_over_ ? CpuNanos(receiver_clock_) : 0);
  }
  int Reports() const { return reports_.load(); }

 private:
  // Waits for `fd` to be readable and takes its count; false once told to stop.
  bool Await(int fd) const {
    pollfd watch[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    std::uint64_t count = 0;
    return ::poll(watch, 2, -1) >= 0 && watch[1].revents == 0 &&
           ::read(fd, &count, sizeof count) == sizeof count;
  }
  void Signal(int fd) const {
    const std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) != sizeof one) std::abort();
  }

  void Run() {
    reader_clock_ = CpuClockOf(pthread_self());
    if (!hand_over_) clocks_ready_ = true;
    pollfd watch[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    std::uint8_t report[64];
    while (::poll(watch, 2, -1) >= 0 && watch[1].revents == 0) {
      if (watch[0].revents == 0 || ::read(fd_, report, sizeof report) <= 0) continue;
      ++reports_;
      if (hand_over_) {
        Signal(to_receiver_);
        if (!Await(to_reader_)) break;
      }
    }
  }
  void Receive() {
    receiver_clock_ = CpuClockOf(pthread_self());
    while (reader_clock_ == CLOCK_THREAD_CPUTIME_ID) std::this_thread::yield();
    clocks_ready_ = true;
    while (Await(to_receiver_)) Signal(to_reader_);
  }

  const int fd_;
  const int stop_fd_;
  const int to_receiver_;
  const int to_reader_;
  const bool hand_over_;
  std::atomic<clockid_t> reader_clock_{CLOCK_THREAD_CPUTIME_ID};
  std::atomic<clockid_t> receiver_clock_{CLOCK_THREAD_CPUTIME_ID};
  std::atomic<bool> clocks_ready_{false};
  std::atomic<int> reports_{0};
  std::thread thread_;
  std::thread receiver_;
};

// What the wrapped handler saw. Written on the UI thread only; read after the loop has ended.
struct HandOvers {
  explicit HandOvers(int reports) : entered_ns(static_cast<std::size_t>(reports) + 1, 0) {}

  std::vector<std::int64_t> entered_ns;  // by raw value; 0: never handed over
  int warm_up = 0;                       // raw 0, sent until the form had the board
  int out_of_order = 0;
  int other = 0;  // anything that is no temperature of the run, and duplicates
  int last_raw = 0;
};

struct Phase {
  int rate = 0;
  int first = 0;  // raw value of its first report
  int count = 0;
  int bare_reports = 0, floor_reports = 0;
  std::int64_t bare_ns = 0, floor_ns = 0;
  std::int64_t wall_ns = 0;
  std::int64_t program_ns = 0, ui_ns = 0, reader_ns = 0, in_reads_ns = 0, display_ns = 0;
};

double Percent(std::int64_t cpu_ns, std::int64_t wall_ns) {
  return wall_ns > 0 ? 100.0 * static_cast<double>(cpu_ns) / static_cast<double>(wall_ns) : 0;
}

// Nearest-rank percentile.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// The form's captions are Latin-1.
std::string Utf8(const std::string& latin1) {
  std::string text;
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<int> rates;
  for (int i = 3; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {100, 500, 1000};
  std::vector<Phase> phases;
  int reports = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const int rate : rates) {
      const auto count = static_cast<int>(seconds * rate);
      if (rate <= 0 || count <= 0) break;
      phases.push_back({.rate = rate, .first = reports + 1, .count = count});
      reports += count;
    }
  }
  if (rounds <= 0 || phases.size() != rates.size() * static_cast<std::size_t>(rounds) ||
      reports > 65535) {
    std::fprintf(stderr,
                 "usage: %s [seconds] [rounds] [reports per second...], at most 65535 reports\n",
                 argv[0]);
    return 2;
  }
  const char* server_pid = std::getenv("BENCH_DISPLAY_SERVER");
  const long display_server = server_pid ? std::atol(server_pid) : 0;

  std::setlocale(LC_ALL, "");  // as Ketrel does: its caption uses the user's decimal separator
  ReadMeteredServices services(hidsys::System());
  const hidsys::ScopedSystem use_metered(services);
  const vboard::ControlClient control(vboard::DefaultControlPath());

  const std::string node = BoardNode();
  std::string failure;

  // Made before the application, so that they outlive every handler call.
  HandOvers seen(reports);
  std::vector<std::int64_t> sent_ns(static_cast<std::size_t>(reports) + 1, 0);
  std::atomic<bool> board_read{false};

  forms::TApplication Application(forms::MakePlatformBackend());
  Application.CreateForm(Form1, notify::MakePlatformSource());
  hidctl::TJvHidDataEvent form_handler = Form1->HidCtl->OnDeviceData;
  Form1->HidCtl->OnDeviceData = [&](hidctl::TJvHidDevice* device, std::uint8_t report_id,
                                    const std::uint8_t* data, std::uint16_t size) {
    const std::int64_t entered = NowNanos();
    const auto raw = board::DecodeTemperature(std::span<const std::uint8_t>(data, size));
    const int value = raw ? raw->AsUnsigned() : -1;
    if (value == 0) {
      ++seen.warm_up;
      board_read.store(true);
    } else if (value < 0 || value > reports || seen.entered_ns[value] != 0) {
      ++seen.other;
    } else {
      if (value < seen.last_raw) ++seen.out_of_order;
      seen.last_raw = std::max(seen.last_raw, value);
      seen.entered_ns[value] = entered;
    }
    form_handler(device, report_id, data, size);
  };

  // The sender: waits until the form reads the board, then runs each rate in turn.
  const clockid_t ui_clock = CpuClockOf(pthread_self());
  std::thread sender([&] {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!board_read.load()) {
      if (Clock::now() > give_up) {
        failure = "the form did not read the board within 10 s";
        break;
      }
      if (std::string error = control.Call("temp board 0"); !error.empty()) {
        failure = "control: " + error;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (Phase& phase : phases) {
      if (!failure.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last phase settles
      BareReader bare(node, false);
      BareReader floor(node, true);
      if (!bare.Reading() || !floor.Reading()) {
        failure = "cannot open " + node;
        break;
      }
      const clockid_t reader = services.ReaderClock();
      const std::int64_t start_ns = NowNanos(), process = ProcessCpuNanos(), own = ThreadCpuNanos(),
                         bare_start = bare.Cpu(), floor_start = floor.Cpu(),
                         ui = CpuNanos(ui_clock), read = CpuNanos(reader),
                         in_reads = services.CpuInReadsNanos(),
                         display = OtherCpuNanos(display_server);
      failure = SendReports(control, phase.rate, phase.first, phase.count,
                            [&](int raw) { sent_ns[raw] = NowNanos(); });
      // Let the last reports arrive; a report still missing after this is counted as lost.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      phase.wall_ns = NowNanos() - start_ns;
      phase.bare_ns = bare.Cpu() - bare_start;
      phase.bare_reports = bare.Reports();
      phase.floor_ns = floor.Cpu() - floor_start;
      phase.floor_reports = floor.Reports();
      phase.program_ns = ProcessCpuNanos() - process - (ThreadCpuNanos() - own) - phase.bare_ns -
                         phase.floor_ns;
      phase.ui_ns = CpuNanos(ui_clock) - ui;
      phase.reader_ns = CpuNanos(reader) - read;
      phase.in_reads_ns = services.CpuInReadsNanos() - in_reads;
      phase.display_ns = OtherCpuNanos(display_server) - display;
    }
    Application.Invoker().Post([&] { Application.Terminate(); });
  });
  Application.Run();
  sender.join();
  if (!failure.empty()) {
    std::fprintf(stderr, "ketrel_rate_bench: %s\n", failure.c_str());
    return 1;
  }

  std::printf(
      "Ketrel with its window shown: %d rounds of %g s a rate. Bare reader: poll and read\n"
      "on the same node, at the same time, on a handle of its own; beside it the same with a\n"
      "synchronous hand-over of each report to a thread that waits in poll(), as the controller\n"
      "hands each report to the UI thread and waits for it.\n",
      rounds, seconds);
  std::printf("%6s  %-17s  %9s  %7s  %13s  %15s  %19s\n", "rate/s", "handed over", "program",
              "bare", "ratio", "display", "send->handler");
  std::printf("%6s  %-17s  %9s  %7s  %13s  %15s  %19s\n", "", "(all, in order)", "", "",
              "(max 1.30)", "(max 2.00 %)", "p50 / p99 ms");
  for (const int rate : rates) {
    Phase all{.rate = rate};
    int handed_over = 0, bare_reports = 0, floor_reports = 0;
    std::vector<double> latency_ms;
    for (const Phase& phase : phases) {
      if (phase.rate != rate) continue;
      all.count += phase.count;
      bare_reports += phase.bare_reports;
      floor_reports += phase.floor_reports;
      all.wall_ns += phase.wall_ns;
      all.bare_ns += phase.bare_ns;
      all.floor_ns += phase.floor_ns;
      all.program_ns += phase.program_ns;
      all.ui_ns += phase.ui_ns;
      all.reader_ns += phase.reader_ns;
      all.in_reads_ns += phase.in_reads_ns;
      all.display_ns += phase.display_ns;
      for (int raw = phase.first; raw < phase.first + phase.count; ++raw) {
        if (seen.entered_ns[raw] == 0) continue;
        ++handed_over;
        latency_ms.push_back(static_cast<double>(seen.entered_ns[raw] - sent_ns[raw]) / 1e6);
      }
    }
    const double program = Percent(all.program_ns, all.wall_ns);
    const double bare = Percent(all.bare_ns, all.wall_ns);
    const double ratio = bare > 0 ? program / bare : 0;
    const double display = Percent(all.display_ns, all.wall_ns);
    char handed[32], ratio_text[32], display_text[32];
    std::snprintf(handed, sizeof handed, "%d/%d", handed_over, all.count);
    std::snprintf(ratio_text, sizeof ratio_text, "%.2f %s", ratio,
                  ratio <= kMaxRatio ? "ok" : "OVER");
    std::snprintf(display_text, sizeof display_text, "%5.2f %% %s", display,
                  display_server <= 0             ? "?"
                  : display <= kMaxDisplayPercent ? "ok"
                                                  : "OVER");
    std::printf("%6d  %-17s  %7.2f %%  %5.2f %%  %13s  %15s  %8.3f / %7.3f\n", rate, handed,
                program, bare, ratio_text, display_text, Percentile(latency_ms, 0.5),
                Percentile(latency_ms, 0.99));
    const double floor = Percent(all.floor_ns, all.wall_ns);
    std::printf(
        "%6s  program: UI thread %.2f %%, read thread %.2f %% (in reads %.2f %%); the bare"
        " reader read %d/%d\n",
        "", Percent(all.ui_ns, all.wall_ns), Percent(all.reader_ns, all.wall_ns),
        Percent(all.in_reads_ns, all.wall_ns), bare_reports, all.count);
    std::printf(
        "%6s  bare reader with a hand-over per report: %.2f %% (%.2f x the bare reader; the"
        " program %.2f x this), read %d/%d\n",
        "", floor, bare > 0 ? floor / bare : 0, floor > 0 ? program / floor : 0, floor_reports,
        all.count);
  }
  std::printf("out of order %d, other %d (+%d warm-up)\n", seen.out_of_order, seen.other,
              seen.warm_up);
  if (display_server <= 0) std::printf("display server unknown: set BENCH_DISPLAY_SERVER\n");
  std::printf("temperature caption    %s (last report: raw %d)\n",
              Utf8(Form1->Label2->Caption()).c_str(), seen.last_raw);
  return 0;
}
