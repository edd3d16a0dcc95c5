// Measures how long Pyrola.exe and Ketrel.exe take to end under each way of closing them, with the
// board attached and the reader waiting in a read: run by bench/windows/close-times.sh, which
// prints the figures; not a test. PANELS_CLOSES sets the closes per program and way (50).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/e2e-windows/panel.hpp"
#include "tests/wait_until.hpp"

namespace e2e_windows {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

struct Way {
  const char* name;
  CloseWay way;
};
const Way kWays[] = {{"WM_CLOSE", CloseWay::kCloseMessage},
                     {"taskkill", CloseWay::kTaskkill},
                     {"log-off", CloseWay::kEndSession}};

// Takes the value at index fraction × (size − 1), rounded down, from a sorted copy. With 50
// values, 0.5 gives index 24 and 1.0 gives the largest value.
double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

class CloseTimes : public PanelTest {};

TEST_F(CloseTimes, OfEachProgramAndWay) {
  const char* runs_text = std::getenv("PANELS_CLOSES");
  // A value that atoi cannot read gives 0, which the assertion below stops.
  const int runs = runs_text != nullptr ? std::atoi(runs_text) : 50;
  ASSERT_GT(runs, 0);
  std::printf("%-7s %-9s %6s %5s | %-29s | %s\n", "program", "way", "closes", "exit0",
              "ms to the end: median p90 max", "of which after delivery: median max");
  for (const Program* program : {&kPyrola, &kKetrel}) {
    for (const Way& way : kWays) {
      std::vector<double> total, after_delivery;
      int clean = 0;
      for (int run = 0; run < runs; ++run) {
        // The first run, when there is no board yet, starts both board and program; every later
        // run goes through Restart.
        if (board == nullptr) {
          Start(program->exe, program->title, true);
        } else {
          Restart(program->exe, program->title);
        }
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(WaitUntilReading(*program));
        // total is measured from before the request and after_delivery from when RequestClose
        // returned, so their difference is the time spent delivering the request.
        const auto asked = std::chrono::steady_clock::now();
        RequestClose(way.way);
        const auto delivered = std::chrono::steady_clock::now();
        const std::optional<DWORD> code = WaitForExit(test_support::kPatience);
        const auto ended = std::chrono::steady_clock::now();
        ASSERT_TRUE(code.has_value()) << program->name << " still runs a minute after " << way.name;
        // This counts the runs that end with exit code 0; other codes are printed, not failed.
        clean += *code == 0;
        total.push_back(Ms(ended - asked).count());
        after_delivery.push_back(Ms(ended - delivered).count());
      }
      std::printf("%-7s %-9s %6d %5d | %9.0f %6.0f %6.0f      | %9.0f %6.0f\n", program->name,
                  way.name, runs, clean, Percentile(total, 0.5), Percentile(total, 0.9),
                  Percentile(total, 1.0), Percentile(after_delivery, 0.5),
                  Percentile(after_delivery, 1.0));
      // Each row is flushed as soon as it is done, so the script shows rows as they finish.
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace e2e_windows
