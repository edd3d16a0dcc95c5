#include "platform/hidsys/linux/input_ring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace hidsys {
namespace {

using namespace std::chrono_literals;

// One step of a script, at `ms` milliseconds after the open: a report numbered `n` taken off the
// node (watched or not), the node's queue found empty, or a read that gets report `n` (0: none).
struct Step {
  enum Op { kWatched, kUnwatched, kDrained, kRead } op;
  int ms;
  int n = 0;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(InputRingTest, WhichReportAReadGets) {
  using enum Step::Op;
  std::vector<Step> flood;  // 40 reports at once, then reads of the newest 32 in order
  for (int n = 1; n <= 40; ++n) flood.push_back({kWatched, 0, n});
  for (int n = 9; n <= 40; ++n) flood.push_back({kRead, 1, n});
  std::vector<Step> overflow;  // 8 reports, then 32 more 30 ms later: the first 8 are dropped
  for (int n = 1; n <= 40; ++n) overflow.push_back({kWatched, n <= 8 ? 0 : 30, n});
  overflow.push_back({kRead, 45, 40});
  const Case cases[] = {
      {"a reader that keeps up gets every report in order",
       {{kWatched, 0, 1}, {kWatched, 1, 2}, {kRead, 2, 1}, {kRead, 2, 2}, {kRead, 2, 0}}},
      {"a reader held up for less than the limit gets what waited, in order",
       {{kWatched, 0, 1}, {kWatched, 1, 2}, {kWatched, 2, 3}, {kRead, 40, 1}, {kRead, 41, 2},
        {kRead, 42, 3}}},
      {"a reader back after the limit gets the newest, and nothing older after it",
       {{kWatched, 0, 1}, {kWatched, 90, 2}, {kWatched, 95, 3}, {kRead, 100, 3},
        {kRead, 100, 0}, {kWatched, 101, 4}, {kRead, 101, 4}}},
      {"reports nobody watched for count from when the queue was last empty",
       {{kDrained, 10, 0}, {kUnwatched, 45, 1}, {kUnwatched, 45, 2}, {kRead, 55, 2}}},
      {"reports someone waited for count from when they were taken off",
       {{kDrained, 10, 0}, {kWatched, 45, 1}, {kWatched, 45, 2}, {kRead, 55, 1}}},
      {"before the queue is first found empty, reports count from the open",
       {{kUnwatched, 30, 1}, {kUnwatched, 30, 2}, {kRead, 41, 2}}},
      {"the ring keeps the newest 32", flood},
      {"reports the ring dropped count towards how long the reader has been behind", overflow},
  };
  const auto opened = InputRing::Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputRing ring(opened, 40ms);
    for (const Step& step : c.steps) {
      const auto at = opened + std::chrono::milliseconds(step.ms);
      const std::vector<std::uint8_t> report = {static_cast<std::uint8_t>(step.n)};
      switch (step.op) {
        case kWatched:
        case kUnwatched:
          ring.Add(report, step.op == kWatched, at);
          break;
        case kDrained:
          ring.Drained(at);
          break;
        case kRead:
          const auto taken = ring.Take(at);
          EXPECT_EQ(taken ? std::optional(std::vector(taken->begin(), taken->end())) : std::nullopt,
                    step.n == 0 ? std::nullopt : std::optional(report))
              << "read at " << step.ms << " ms";
          break;
      }
    }
  }
}

}  // namespace
}  // namespace hidsys
