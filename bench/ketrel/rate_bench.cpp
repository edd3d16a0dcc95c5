// Ketrel's own form and HID controller, over the platform's HID services, reading the virtual
// board while a thread of this process makes the board send temperature reports at a steady rate
// (1,000 a second by default, what a full-speed interrupt endpoint delivers). Runs inside
// `vboard sandbox -- ketrel_rate_bench [seconds] [reports per second]` (see rate.sh).
//
// The form is made as Ketrel's main() makes it, on the headless backend (nothing is drawn). Its
// controller's OnDeviceData is wrapped: the wrapper stamps each hand-over and passes it on to the
// form's own handler, so the temperature label changes with every report. The raw values count
// up from 1, so the wrapper sees any report lost or out of order.
//
// Figures:
//   send -> handler      from just before the control command that makes the board send a
//                        report to the handler's start
//   read -> handler      from the read thread's read returning to the handler's start (the
//                        services are the platform's own, passed through a layer that reads the
//                        clock when a read returns)
//   behind               reports already sent but not handed over yet, seen at each handler start
//   CPU                  user + system time of the whole process over the run's wall time, and
//                        the same without the sending thread
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ketrel/UnitMain.hpp"
#include "platform/hidsys/forwarding_services.hpp"
#include "platform/notify/device_change_source.hpp"
#include "protocol/board.hpp"
#include "tools/vboard/control.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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

// The CPU clock of a thread that is alive while it is read.
clockid_t CpuClockOf(pthread_t thread) {
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  pthread_getcpuclockid(thread, &clock);
  return clock;
}

struct ProcessCpu {
  std::int64_t user_ns = 0;
  std::int64_t system_ns = 0;

  static ProcessCpu Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto nanos = [](const timeval& t) {
      return std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1'000;
    };
    return {nanos(usage.ru_utime), nanos(usage.ru_stime)};
  }
};

// The platform's services, unchanged, with the time at which the last read returned and the CPU
// that the reading thread spends inside reads (waiting for the node and reading it).
class ReadStampedServices final : public hidsys::ForwardingServices {
 public:
  using ForwardingServices::ForwardingServices;

  // The read thread waits for the handler before it reads again, so at a handler's start this is
  // the end of the read that brought its report.
  std::int64_t LastReadNanos() const { return last_read_ns_.load(std::memory_order_acquire); }
  // CPU spent inside reads so far; the count grows when a read returns.
  std::int64_t CpuInReadsNanos() const { return cpu_in_reads_ns_.load(); }
  // The CPU clock of the thread that reads (one device is read here).
  clockid_t ReaderClock() const { return reader_clock_.load(); }

  hidsys::Bool ReadFile(hidsys::Handle handle, void* buffer, std::uint32_t length,
                        std::uint32_t* bytes_read, void* overlapped) override {
    reader_clock_.store(CpuClockOf(pthread_self()));
    const std::int64_t cpu_before = ThreadCpuNanos();
    const hidsys::Bool ok = inner().ReadFile(handle, buffer, length, bytes_read, overlapped);
    last_read_ns_.store(NowNanos(), std::memory_order_release);
    cpu_in_reads_ns_.fetch_add(ThreadCpuNanos() - cpu_before);
    return ok;
  }


 private:
  std::atomic<std::int64_t> last_read_ns_{0};
  std::atomic<std::int64_t> cpu_in_reads_ns_{0};
  std::atomic<clockid_t> reader_clock_{CLOCK_THREAD_CPUTIME_ID};
};

// CPU used over the run, in nanoseconds.
struct CpuShares {
  ProcessCpu process;
  std::int64_t ui = 0, reader = 0, in_reads = 0, sender = 0;
};

// What the wrapped handler saw. Written on the UI thread only; read after the loop has ended.
struct HandOvers {
  explicit HandOvers(int reports)
      : entered_ns(static_cast<std::size_t>(reports) + 1, 0),
        read_ns(static_cast<std::size_t>(reports) + 1, 0) {}

  std::vector<std::int64_t> entered_ns;  // by raw value; 0: never handed over
  std::vector<std::int64_t> read_ns;
  std::vector<int> behind;
  int counted = 0;     // reports of the run (raw 1..N) handed over
  int warm_up = 0;     // raw 0, sent until the form had the board
  int out_of_order = 0;
  int duplicates = 0;
  int other = 0;       // anything that is no temperature of the run
  int last_raw = 0;
};

struct Summary {
  double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
Summary Percentiles(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  auto at = [&](double p) {
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
  };
  return {at(0.50), at(0.99), values.back()};
}

void PrintLatency(const char* name, const std::vector<double>& micros) {
  const Summary s = Percentiles(micros);
  std::printf("%-22s p50 %8.1f us   p99 %8.1f us   max %9.1f us   (%zu reports)\n", name, s.p50,
              s.p99, s.max, micros.size());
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
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
  const double planned = seconds * rate;
  if (!(seconds > 0) || rate <= 0 || planned > 65535) {
    std::fprintf(stderr, "usage: %s [seconds] [reports per second], at most 65535 reports\n",
                 argv[0]);
    return 2;
  }
  const int reports = static_cast<int>(planned);

  std::setlocale(LC_ALL, "");  // as Ketrel does: its caption uses the user's decimal separator
  ReadStampedServices services(hidsys::System());
  const hidsys::ScopedSystem use_stamped(services);

  // Made before the application, so that they outlive every handler call.
  HandOvers seen(reports);
  std::atomic<int> sent{0};  // raw value of the last report the sender started
  std::atomic<bool> board_read{false};

  forms::TApplication Application(forms::MakeHeadlessBackend());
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
    } else if (value < 0 || value > reports) {
      ++seen.other;
    } else if (seen.entered_ns[static_cast<std::size_t>(value)] != 0) {
      ++seen.duplicates;
    } else {
      if (value < seen.last_raw) ++seen.out_of_order;
      seen.last_raw = std::max(seen.last_raw, value);
      seen.entered_ns[static_cast<std::size_t>(value)] = entered;
      seen.read_ns[static_cast<std::size_t>(value)] = services.LastReadNanos();
      seen.behind.push_back(sent.load() - value);
      ++seen.counted;
    }
    form_handler(device, report_id, data, size);
  };

  // The sender: waits until the form reads the board, then makes it send one report per period.
  std::vector<std::int64_t> sent_ns(static_cast<std::size_t>(reports) + 1, 0);
  std::string failure;
  std::int64_t run_start_ns = 0, run_end_ns = 0, last_send_ns = 0;
  CpuShares cpu;
  const clockid_t ui_clock = CpuClockOf(pthread_self());
  // The CPU counts as they stand, later minus earlier.
  auto read_cpu = [&] {
    const clockid_t reader = services.ReaderClock();
    return CpuShares{.process = ProcessCpu::Now(),
                     .ui = CpuNanos(ui_clock),
                     .reader = reader == CLOCK_THREAD_CPUTIME_ID ? 0 : CpuNanos(reader),
                     .in_reads = services.CpuInReadsNanos(),
                     .sender = ThreadCpuNanos()};
  };
  std::thread sender([&] {
    const vboard::ControlClient control(vboard::DefaultControlPath());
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
    if (failure.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm-up reports drain
      const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
      const CpuShares cpu_start = read_cpu();
      // Report i is due one period after report i-1 was due, so the rate holds on average. A
      // sender that was held up catches up, but sends no two reports less than half a period
      // apart: an endpoint polled once a period never delivers a burst.
      const auto start = Clock::now();
      auto last = start - period;
      run_start_ns = NowNanos();
      for (int i = 1; i <= reports; ++i) {
        std::this_thread::sleep_until(std::max(start + period * (i - 1), last + period / 2));
        last = Clock::now();
        sent_ns[static_cast<std::size_t>(i)] = NowNanos();
        sent.store(i);
        if (std::string error = control.Call("temp board " + std::to_string(i)); !error.empty()) {
          failure = "control: " + error;
          break;
        }
      }
      last_send_ns = NowNanos();
      // Let the last reports arrive; a report still missing after this is counted as lost.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const CpuShares cpu_end = read_cpu();
      run_end_ns = NowNanos();
      cpu = {.process = {cpu_end.process.user_ns - cpu_start.process.user_ns,
                         cpu_end.process.system_ns - cpu_start.process.system_ns},
             .ui = cpu_end.ui - cpu_start.ui,
             .reader = cpu_end.reader - cpu_start.reader,
             .in_reads = cpu_end.in_reads - cpu_start.in_reads,
             .sender = cpu_end.sender - cpu_start.sender};
    }
    Application.Invoker().Post([&] { Application.Terminate(); });
  });
  Application.Run();
  sender.join();

  if (!failure.empty()) {
    std::fprintf(stderr, "ketrel_rate_bench: %s\n", failure.c_str());
    return 1;
  }

  std::vector<double> send_to_handler, read_to_handler;
  int missing = 0;
  for (int i = 1; i <= sent.load(); ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (seen.entered_ns[at] == 0) {
      ++missing;
      continue;
    }
    send_to_handler.push_back(static_cast<double>(seen.entered_ns[at] - sent_ns[at]) / 1e3);
    read_to_handler.push_back(static_cast<double>(seen.entered_ns[at] - seen.read_ns[at]) / 1e3);
  }
  const double wall_s = static_cast<double>(run_end_ns - run_start_ns) / 1e9;
  const double send_wall_s = static_cast<double>(last_send_ns - run_start_ns) / 1e9;
  std::vector<double> behind(seen.behind.begin(), seen.behind.end());
  const Summary behind_summary = Percentiles(behind);

  std::printf("reports sent           %d in %.3f s (%.0f a second; asked %d)\n", sent.load(),
              send_wall_s, sent.load() / send_wall_s, rate);
  std::printf("reports handed over    %d (+%d warm-up, %d other)\n", seen.counted, seen.warm_up,
              seen.other);
  std::printf("missing                %d\n", missing);
  std::printf("out of order           %d, duplicates %d\n", seen.out_of_order, seen.duplicates);
  std::printf("behind at hand-over    p50 %.0f   p99 %.0f   max %.0f reports\n",
              behind_summary.p50, behind_summary.p99, behind_summary.max);
  PrintLatency("send -> handler", send_to_handler);
  PrintLatency("read -> handler", read_to_handler);
  auto print_cpu = [&](const char* name, std::int64_t nanos) {
    const double s = static_cast<double>(nanos) / 1e9;
    std::printf("%-22s %6.3f s = %6.2f %% of one core\n", name, s, 100 * s / wall_s);
  };
  const std::int64_t process = cpu.process.user_ns + cpu.process.system_ns;
  std::printf("CPU over %.3f s of wall time (getrusage; user %.3f s, system %.3f s)\n", wall_s,
              static_cast<double>(cpu.process.user_ns) / 1e9,
              static_cast<double>(cpu.process.system_ns) / 1e9);
  print_cpu("  whole process", process);
  print_cpu("  without the sender", process - cpu.sender);
  print_cpu("  UI thread", cpu.ui);
  print_cpu("  read thread", cpu.reader);
  print_cpu("    in reads", cpu.in_reads);
  print_cpu("  sender thread", cpu.sender);
  std::printf("temperature caption    %s\n", Utf8(Form1->Label2->Caption()).c_str());
  return 0;
}
