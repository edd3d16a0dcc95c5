// `boardctl watch -o json` against a bare read loop on the same node, both reading the virtual
// board while it sends temperature reports at a steady rate (1,000 a second for 20 s unless told).
//
//   build/default/bench/boardctl/boardctl_watch_bench [seconds] [reports per second]
//
// The bench enters the virtual board's sandbox itself, plugs a board, and starts two processes
// that read it side by side: boardctl (exec'd as a user runs it, its output into a pipe that the
// bench reads) and a bare reader (a forked child that polls and reads the node, nothing else).
// The raw values count up, so every line boardctl prints is checked for order and loss. Each
// process's CPU is the time its threads ran, from the scheduler (/proc/PID/task/*/schedstat, in
// nanoseconds rather than the clock ticks of getrusage), read once the last report is through.
//
// Figures:
//   sent            reports the board sent
//   bare            reports the bare loop read, and its CPU in % of one core
//   boardctl        reports printed, with any gap or report out of order, and its CPU
//   ratio           boardctl's CPU / the bare loop's (at most 1.5)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/common/process_stats.hpp"
#include "tools/vboard/board.hpp"
#include "tools/vboard/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (seconds <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: %s [seconds] [reports per second]\n", argv[0]);
    return 64;
  }
  vboard::SandboxPaths paths;
  if (const std::string problem = vboard::EnterSandbox(paths); !problem.empty()) {
    std::fprintf(stderr, "no sandbox here: %s\n", problem.c_str());
    return 69;
  }
  int exit = 0;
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

    // Both readers run from before the first report to after the last.
    const auto sending = std::chrono::duration<double>(seconds);
    const auto start_by = Clock::now() + 2s;
    const auto reading_until = start_by + std::chrono::duration_cast<Clock::duration>(sending) + 1s;

    int counts[2];
    if (::pipe2(counts, O_CLOEXEC) != 0) return 71;
    const pid_t bare = ::fork();
    if (bare == 0) bench::BareReadLoop("/dev/hidraw0", reading_until, counts[1]);

    int lines[2];
    if (::pipe2(lines, O_CLOEXEC) != 0) return 71;
    const pid_t watch = ::fork();
    if (watch == 0) {
      ::dup2(lines[1], 1);
      ::execl(BOARDCTL_BINARY, "boardctl", "watch", "-o", "json", nullptr);
      ::_exit(127);
    }
    ::close(lines[1]);

    // boardctl's output, checked as it comes: each line's raw value must follow the last one's.
    std::atomic<long> printed{0}, gaps{0}, out_of_order{0};
    std::thread consumer([&] {
      std::string buffer;
      char chunk[65536];
      long last = -1;
      for (ssize_t n; (n = ::read(lines[0], chunk, sizeof chunk)) > 0;) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t end; (end = buffer.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
          const auto raw_at = buffer.find("\"raw\":", begin);
          const long raw = raw_at < end ? std::atol(buffer.c_str() + raw_at + 6) : -1;
          if (raw <= last) ++out_of_order;
          else if (raw != last + 1) ++gaps;
          last = raw;
          ++printed;
        }
        buffer.erase(0, begin);
      }
    });

    // Both open before the first report.
    while (Clock::now() < start_by && board.Status("board")->opens < 2) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_until(start_by);
    const long total = std::min(static_cast<long>(seconds * rate), 65536L);  // raw values unique
    const auto period = std::chrono::duration<double>(1.0 / rate);
    for (long i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start_by + std::chrono::duration_cast<Clock::duration>(period * i));
      board.SendTemperature("board", static_cast<std::int32_t>(i));
    }

    // The bare loop says its count at its deadline; boardctl has printed every report it will
    // by then.
    long bare_count = 0;
    (void)!::read(counts[0], &bare_count, sizeof bare_count);
    const double bare_cpu = bench::CpuSeconds(bare), watch_cpu = bench::CpuSeconds(watch);
    ::kill(bare, SIGKILL);
    ::kill(watch, SIGTERM);
    int status = 0;
    ::waitpid(bare, nullptr, 0);
    ::waitpid(watch, &status, 0);
    consumer.join();
    const double span = std::chrono::duration<double>(reading_until - start_by).count() + 2.0;
    const double ratio = bare_cpu > 0 ? watch_cpu / bare_cpu : 0;
    std::printf("boardctl watch -o json at %d reports/s for %.0f s (pipe to a reader)\n", rate,
                seconds);
    std::printf("  sent       %ld\n", total);
    std::printf("  bare       %ld read           CPU %.3f s  %.2f %% of a core\n", bare_count,
                bare_cpu, 100 * bare_cpu / span);
    std::printf("  boardctl   %ld printed  CPU %.3f s  %.2f %% of a core  (exit %d after SIGTERM)\n",
                printed.load(), watch_cpu, 100 * watch_cpu / span,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::printf("             %ld gaps, %ld out of order\n", gaps.load(), out_of_order.load());
    std::printf("  ratio      %.2f (at most 1.5)\n", ratio);
    exit = printed == bare_count && gaps == 0 && out_of_order == 0 && ratio <= 1.5 ? 0 : 1;
  }
  vboard::LeaveSandbox(paths);
  return exit;
}
