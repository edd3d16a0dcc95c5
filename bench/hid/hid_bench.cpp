// The cost of one HidDevicePresent walk on the Linux services, over a temporary hidraw tree of
// 1 to 128 interfaces with the board last (found) or absent (the whole list walked), then the
// walk the presence check makes on a desktop full of HID devices (32 other interfaces, no board)
// beside its goal: under 150 us of CPU, with the system calls it makes per interface, and the same
// walk with the caches cold, as the presence check meets them after its 400 ms pause.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "hid/hid.hpp"
#include "platform/hidsys/linux/hidraw_tree.hpp"

namespace {

// A tree of `interfaces` interfaces, the last the board when `board_last`.
void FillTree(hidsys::HidrawTree& tree, int interfaces, bool board_last) {
  for (int number = 0; number < interfaces; ++number) {
    hidsys::HidrawTree::Device device;
    if (!(board_last && number == interfaces - 1)) device.product_id = 0x1234;
    tree.Add(number, device);
  }
}

void BM_HidDevicePresent(benchmark::State& state) {
  const int interfaces = static_cast<int>(state.range(0));
  const bool board_present = state.range(1) != 0;
  hidsys::HidrawTree tree;
  FillTree(tree, interfaces, board_present);
  hidsys::LinuxHidServices services(tree.Roots());
  hidsys::ScopedSystem scope(services);
  hid::HidOpenLibraries();
  for (auto _ : state) {
    if (hid::HidDevicePresent(0xEF22, 0xAAAA) != (board_present ? 1 : 0)) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  hid::HidCloseLibraries();
  state.SetLabel(board_present ? "board last" : "board absent");
}

BENCHMARK(BM_HidDevicePresent)
    ->ArgsProduct({{1, 8, 32, 128}, {1, 0}})
    ->ArgNames({"interfaces", "board"})
    ->Unit(benchmark::kMicrosecond);

// Counts the system calls the calling thread makes, through the kernel's syscall tracepoint
// (root, or a lenient perf_event_paranoid); nothing where that is not to be had.
class SyscallCounter {
 public:
  SyscallCounter() {
    std::optional<unsigned long> id;
    for (const char* tracing : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream file(std::string(tracing) + "/events/raw_syscalls/sys_enter/id");
      unsigned long value = 0;
      if (file >> value) {
        id = value;
        break;
      }
    }
    if (!id) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = *id;
    attr.disabled = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Start() {
    ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  // The calls since Start(), the counter's own disabling call left out.
  long Stop() {
    ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    long long count = 0;
    if (::read(fd_, &count, sizeof count) != sizeof count) return -1;
    return static_cast<long>(count) - 1;
  }

 private:
  int fd_ = -1;
};

double ThreadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Per walk over a tree of `interfaces` other devices: CPU in microseconds and system calls.
struct WalkCost {
  double cpu_us;
  double syscalls;
};

// Writes over more memory than the caches hold, as other programs do while the presence check
// waits for its next tick.
void ColdenCaches() {
  static std::vector<char> block(64 << 20);
  for (std::size_t at = 0; at < block.size(); at += 64) block[at] = static_cast<char>(at);
  benchmark::DoNotOptimize(block.data());
}

// A tree of `interfaces` other devices served to the HID module, with the libraries loaded and
// one walk done, so that what is read once is read already.
class WalkedTree {
 public:
  explicit WalkedTree(int interfaces) {
    FillTree(tree_, interfaces, false);
    hid::HidOpenLibraries();
    hid::HidDevicePresent(0xEF22, 0xAAAA);
  }
  ~WalkedTree() { hid::HidCloseLibraries(); }
  WalkedTree(const WalkedTree&) = delete;
  WalkedTree& operator=(const WalkedTree&) = delete;

 private:
  hidsys::HidrawTree tree_;
  hidsys::LinuxHidServices services_{tree_.Roots()};
  hidsys::ScopedSystem scope_{services_};
};

WalkCost MeasureWalk(int interfaces, SyscallCounter& counter) {
  constexpr int kWalks = 2000;
  const WalkedTree walked(interfaces);
  if (counter.ok()) counter.Start();
  const double start = ThreadCpuMicros();
  for (int walk = 0; walk < kWalks; ++walk) hid::HidDevicePresent(0xEF22, 0xAAAA);
  const double cpu = ThreadCpuMicros() - start;
  const long calls = counter.ok() ? counter.Stop() : -1;
  return {cpu / kWalks, calls < 0 ? -1.0 : static_cast<double>(calls) / kWalks};
}

// CPU in microseconds per walk over `interfaces` other devices, each walk after the caches have
// been emptied.
double MeasureColdWalk(int interfaces) {
  constexpr int kWalks = 200;
  const WalkedTree walked(interfaces);
  double cpu = 0;
  for (int walk = 0; walk < kWalks; ++walk) {
    ColdenCaches();
    const double start = ThreadCpuMicros();
    hid::HidDevicePresent(0xEF22, 0xAAAA);
    cpu += ThreadCpuMicros() - start;
  }
  return cpu / kWalks;
}

void ReportPresenceWalk() {
  SyscallCounter counter;
  // The list is that of a walk over one interface (an empty class folder is opened afresh).
  const WalkCost one = MeasureWalk(1, counter);
  const WalkCost full = MeasureWalk(32, counter);
  const double cold_us = MeasureColdWalk(32);
  std::printf(
      "\nPresence walk, 32 other HID interfaces, no board: %.1f us of CPU (goal: under "
      "150 us); with cold caches, as after the presence check's pause: %.1f us\n",
      full.cpu_us, cold_us);
  if (full.syscalls >= 0) {
    std::printf("  system calls: %.0f per walk, %.0f of them for the list, %.2f per interface\n",
                full.syscalls, one.syscalls, (full.syscalls - one.syscalls) / 31);
  } else {
    std::printf("  system calls: not counted here (needs the syscall tracepoint: root)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ReportPresenceWalk();
  return 0;
}
