// What the whole-program benchmarks measure of other processes, and the floor they measure them
// against: a bare loop that reads the board's node and does nothing else.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// The time all threads of a process have run, in seconds, from the scheduler
// (/proc/PID/task/*/schedstat, in nanoseconds rather than the clock ticks of getrusage).
inline double CpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long ran_ns = 0;
    if (schedstat >> ran_ns) total += static_cast<double>(ran_ns) / 1e9;
  }
  return total;
}

// A memory figure of /proc/PID/status in KiB ("VmRSS": resident now, "VmHWM": the most
// resident so far); -1 when it cannot be read.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The bare loop, for a forked child: poll and read the node until `deadline`, then write the
// count of reports read (a long) to `count_fd` and wait to be ended.
[[noreturn]] inline void BareReadLoop(const char* node,
                                      std::chrono::steady_clock::time_point deadline,
                                      int count_fd) {
  const int fd = ::open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  long count = 0;
  unsigned char report[64];
  while (fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    while (::read(fd, report, sizeof report) > 0) ++count;
  }
  (void)!::write(count_fd, &count, sizeof count);
  for (;;) ::pause();
}

}  // namespace bench
