// What the plot's history costs: an hour of readings at 1,000 a second added one by one (as the
// UI thread adds them), with the memory it then holds, and the columns of each visible span
// drawn from that hour at 1,600 columns, as each frame of the plot asks for them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "trend/history.hpp"

namespace {

using trend::History;
using trend::Millis;
using trend::Time;

constexpr int kRate = 1'000;  // reports a second
constexpr int kSeconds = 3'600;
const Time kStart{Millis(1'800'000'000'000)};

struct Report {
  Time time;
  bool is_temperature;
  std::int16_t raw;
  board::ButtonStates up;
};

// An hour of reports: a temperature drifting by a few degrees with noise on it, and every
// quarter of a second a button report, which now and then changes a button.
const std::vector<Report>& Hour() {
  static const std::vector<Report> reports = [] {
    std::mt19937 random(1);
    std::vector<Report> hour;
    hour.reserve(std::size_t{kRate} * kSeconds);
    board::ButtonStates up{true, true, true, true, true, true};
    for (int i = 0; i < kRate * kSeconds; ++i) {
      const Time time = kStart + Millis(i * 1'000 / kRate);
      if (i % 250 == 0) {
        if (random() % 8 == 0) up[random() % board::kButtonCount] ^= true;
        hour.push_back({time, false, 0, up});
      } else {
        const double drift = 48 * std::sin(i / (kRate * 600.0));
        const auto raw = static_cast<std::int16_t>(352 + std::lround(drift) +
                                                   static_cast<int>(random() % 5) - 2);
        hour.push_back({time, true, raw, {}});
      }
    }
    return hour;
  }();
  return reports;
}

void AddAll(History& history) {
  for (const Report& report : Hour()) {
    if (report.is_temperature) history.AddTemperature(report.time, report.raw);
    else history.AddButtons(report.time, report.up);
  }
}

void BM_AddHour(benchmark::State& state) {
  Hour();
  std::size_t bytes = 0, readings = 0;
  for (auto _ : state) {
    History history;
    AddAll(history);
    bytes = history.MemoryBytes();
    readings = history.Readings();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Hour().size()));
  state.counters["ns_per_report"] = benchmark::Counter(
      static_cast<double>(state.iterations() * Hour().size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  state.counters["held_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(BM_AddHour)->Unit(benchmark::kMillisecond)->Iterations(3);

const History& FullHour() {
  static const History history = [] {
    History full;
    AddAll(full);
    return full;
  }();
  return history;
}

// The spans the plot offers, ending at the newest reading; 0 for all of it.
void BM_Columns(benchmark::State& state) {
  const History& history = FullHour();
  const Time to = *history.Last() + Millis(1);
  const Time from = state.range(0) == 0 ? *history.First() : to - Millis(state.range(0) * 1'000);
  constexpr int kColumns = 1'600;
  int with_temperature = 0;
  for (auto _ : state) {
    const auto columns = history.Columns(from, to, kColumns);
    benchmark::DoNotOptimize(columns.data());
    with_temperature = 0;
    for (const auto& column : columns) with_temperature += column.has_temperature;
  }
  state.SetLabel(state.range(0) == 0 ? "all" : std::to_string(state.range(0)) + " s");
  state.counters["columns_with_reading"] = with_temperature;
}
BENCHMARK(BM_Columns)->Arg(10)->Arg(60)->Arg(600)->Arg(3'600)->Arg(0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
