// The read thread's hand-over of reports to a UI thread that sleeps in its event wait until the
// invoker wakes it, as a real loop does. The device is the fake HID services' board, fed by a
// producer thread either as fast as the reader takes reports or at 1,000 reports a second.
//
// Figures per report:
//   handover_p50_us / p99_us  from the read's return to the handler's start
//   e2e_p50_us / p99_us       from the report's arrival at the device to the handler's start
//                             (at 1,000 a second only)
//   cpu_us                    CPU of the UI thread plus the read thread outside the read itself
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hidctl/hid_controller.hpp"
#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "platform/hidsys/forwarding_services.hpp"
#include "platform/ui/ui_invoker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t ThreadCpuNanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The fake board, with the reader's clock readings taken around each read.
class TimedServices final : public hidsys::ForwardingServices {
 public:
  using ForwardingServices::ForwardingServices;

  hidsys::Bool ReadFile(hidsys::Handle handle, void* buffer, std::uint32_t length,
                        std::uint32_t* bytes_read, void* overlapped) override {
    const std::int64_t entered = ThreadCpuNanos();
    if (left_at_ != 0) reader_cpu_ns_ += entered - left_at_;
    const hidsys::Bool ok = inner().ReadFile(handle, buffer, length, bytes_read, overlapped);
    read_done_ns_ = Nanos(Clock::now());
    left_at_ = ThreadCpuNanos();
    return ok;
  }
  // Read on the UI thread during the hand-over, while the reader waits for it.
  std::int64_t ReadDoneNanos() const { return read_done_ns_; }
  std::int64_t ReaderCpuNanos() const { return reader_cpu_ns_; }


 private:
  std::atomic<std::int64_t> read_done_ns_{0};
  std::atomic<std::int64_t> reader_cpu_ns_{0};
  std::int64_t left_at_ = 0;  // reader thread only
};

// A UI thread's event wait: sleeps until woken, then serves the invoker.
class EventLoop {
 public:
  void Wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_one();
  }
  void WaitAndServe(ui::UiInvoker& invoker) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return woken_; });
      woken_ = false;
    }
    invoker.RunPending();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// state.range(0): reports per second, 0 for as fast as the reader takes them.
void BM_HandOver(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  hidsys::FakeHidServices fake;
  const auto board = fake.AddBoard();
  TimedServices services(fake);
  EventLoop loop;
  ui::UiInvoker invoker([&] { loop.Wake(); });

  std::array<std::atomic<std::int64_t>, 1 << 16> queued_at{};
  std::vector<double> handover_us, e2e_us;
  handover_us.reserve(state.max_iterations);
  e2e_us.reserve(state.max_iterations);
  std::atomic<std::int64_t> handled{0};
  std::atomic<std::int64_t> queued{0};
  constexpr std::int64_t kReady = 8;  // reports kept ready when the rate is 0

  hidctl::TJvHidDeviceController controller(invoker, services, nullptr);
  controller.OnDeviceData = [&](hidctl::TJvHidDevice*, std::uint8_t, const std::uint8_t* data,
                                std::uint16_t) {
    const std::int64_t now = Nanos(Clock::now());
    handover_us.push_back((now - services.ReadDoneNanos()) / 1e3);
    e2e_us.push_back((now - queued_at[data[1] | data[2] << 8].load()) / 1e3);
    if (queued - ++handled == kReady / 2) handled.notify_one();
  };
  controller.OnEnumerate = [&](hidctl::TJvHidDevice*, int index) {
    hidctl::TJvHidDevice* device = nullptr;
    return !controller.CheckOutByIndex(device, index);
  };
  controller.OnDeviceChange = [&](void*) { controller.Enumerate(); };
  invoker.RunPending();  // the first scan, which checks the board out
  fake.ClearCalls();

  // As fast as the reader takes them, the producer keeps a few reports ready so that every read
  // finds one; it sleeps while the device holds enough and is woken when it runs low.
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    const auto start = Clock::now();
    for (std::int64_t sequence = 0; producing; ++sequence) {
      if (rate > 0) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000) * sequence / rate);
      } else {
        for (std::int64_t done = handled; producing && sequence - done >= kReady; done = handled) {
          handled.wait(done);
        }
      }
      const auto slot = static_cast<std::uint16_t>(sequence);
      queued_at[slot] = Nanos(Clock::now());
      fake.QueueInput(board, {0x00, 0x01, static_cast<std::uint8_t>(slot),
                              static_cast<std::uint8_t>(slot >> 8)});
      queued = sequence + 1;
    }
  });

  const std::int64_t ui_cpu_start = ThreadCpuNanos();
  const std::int64_t reader_cpu_start = services.ReaderCpuNanos();
  std::int64_t target = handled;
  for (auto _ : state) {
    ++target;
    while (handled < target) loop.WaitAndServe(invoker);
  }
  const std::int64_t cpu_ns =
      ThreadCpuNanos() - ui_cpu_start + services.ReaderCpuNanos() - reader_cpu_start;
  producing = false;
  ++handled;
  handled.notify_all();
  producer.join();

  state.SetItemsProcessed(state.iterations());
  state.counters["handover_p50_us"] = Percentile(handover_us, 0.50);
  state.counters["handover_p99_us"] = Percentile(handover_us, 0.99);
  if (rate > 0) {  // without a rate, reports wait behind the ready ones by design
    state.counters["e2e_p50_us"] = Percentile(e2e_us, 0.50);
    state.counters["e2e_p99_us"] = Percentile(e2e_us, 0.99);
  }
  state.counters["cpu_us"] = static_cast<double>(cpu_ns) / 1e3 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_HandOver)->ArgName("per_second")->Arg(0)->Iterations(100'000)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandOver)->ArgName("per_second")->Arg(1000)->Iterations(3'000)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
