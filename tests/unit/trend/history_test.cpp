#include "trend/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace trend {
namespace {

const Time kStart{Millis(1'800'000'000'000)};

Time At(std::int64_t ms) { return kStart + Millis(ms); }

struct Reading {
  std::int64_t ms;
  std::int16_t raw;
};

// The columns folded straight from the readings, for comparison.
std::vector<Column> Reference(const std::vector<Reading>& readings, std::int64_t from,
                              std::int64_t to, int count) {
  std::vector<Column> columns(static_cast<std::size_t>(count));
  for (const auto& r : readings) {
    if (r.ms < from || r.ms >= to) continue;
    Column& c = columns[static_cast<std::size_t>((r.ms - from) * count / (to - from))];
    if (!c.has_temperature) c.first = c.low = c.high = r.raw, c.has_temperature = true;
    c.last = r.raw;
    c.low = std::min(c.low, r.raw);
    c.high = std::max(c.high, r.raw);
  }
  return columns;
}

TEST(History, ColumnsHoldTheFirstLastLowestAndHighestReadingOfTheirTime) {
  std::mt19937 random(7);
  std::vector<Reading> readings;
  History history;
  std::int64_t ms = 0;
  for (int i = 0; i < 20'000; ++i) {
    ms += 1 + static_cast<std::int64_t>(random() % 40);
    const auto raw = static_cast<std::int16_t>(static_cast<int>(random() % 2000) - 1000);
    readings.push_back({ms, raw});
    history.AddTemperature(At(ms), raw);
  }
  // Spans whose columns are narrower than a bucket, as wide as a few, and as wide as many;
  // edges on and off the buckets' edges.
  struct Case {
    std::int64_t from, to;
    int count;
  };
  const Case cases[] = {{0, ms + 1, 1}, {0, ms + 1, 1600}, {10'000, 10'100, 50},
                        {12'340, 72'340, 800}, {0, ms + 1, 7}, {400'000, 400'640, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << ".." << c.to << " in " << c.count);
    const auto got = history.Columns(At(c.from), At(c.to), c.count);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.count));
    // Bucket edges on a multiple of the bucket width give exactly the reference; elsewhere a
    // bucket counts in the column where it starts, so compare extremes over whole buckets.
    const std::int64_t width = (c.to - c.from) / c.count;
    std::int64_t bucket = kBaseBucket.count();
    while (bucket * 4 <= width) bucket *= 4;
    if (c.from % bucket == 0 && width % bucket == 0 && (c.to - c.from) % c.count == 0) {
      const auto want = Reference(readings, c.from, c.to, c.count);
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].has_temperature, want[i].has_temperature) << i;
        if (!want[i].has_temperature) continue;
        EXPECT_EQ(got[i].first, want[i].first) << i;
        EXPECT_EQ(got[i].last, want[i].last) << i;
        EXPECT_EQ(got[i].low, want[i].low) << i;
        EXPECT_EQ(got[i].high, want[i].high) << i;
      }
    }
    // Whatever the edges: the overall extremes are those of the readings inside, give or take
    // the buckets cut by the edges.
    const auto inner = Reference(readings, c.from + bucket, c.to - bucket, 1)[0];
    const auto outer = Reference(readings, c.from - bucket, c.to + bucket, 1)[0];
    std::int16_t low = INT16_MAX, high = INT16_MIN;
    for (const auto& column : got) {
      if (!column.has_temperature) continue;
      low = std::min(low, column.low);
      high = std::max(high, column.high);
    }
    if (inner.has_temperature) {
      EXPECT_LE(low, inner.low);
      EXPECT_GE(high, inner.high);
    }
    EXPECT_GE(low, outer.low);
    EXPECT_LE(high, outer.high);
  }
}

TEST(History, OldReadingsStayVisibleAtACoarserLevelWhenTheFineOnesAreDropped) {
  History history(100);  // each level keeps 100 buckets
  for (std::int64_t ms = 0; ms < 100'000; ms += 10) {
    history.AddTemperature(At(ms), static_cast<std::int16_t>(ms < 50'000 ? 16 : 32));
  }
  EXPECT_LT(history.MemoryBytes(), 20'000u);
  // The last second at the finest level: 100 columns of 10 ms, each with its one reading.
  const auto recent = history.Columns(At(99'000), At(100'000), 100);
  EXPECT_TRUE(std::all_of(recent.begin(), recent.end(),
                          [](const Column& c) { return c.has_temperature && c.low == 32; }));
  // The first seconds are gone from the fine levels, but are still drawn.
  const auto old = history.Columns(At(0), At(1'000), 100);
  EXPECT_TRUE(std::any_of(old.begin(), old.end(),
                          [](const Column& c) { return c.has_temperature && c.low == 16; }));
  const auto all = history.Columns(At(0), At(100'000), 10);
  EXPECT_EQ(all.front().low, 16);
  EXPECT_EQ(all.back().high, 32);
}

TEST(History, ButtonsMarkPressesAndReleasesButNotTheFirstStateNorTheOneAfterAnAbsence) {
  History history;
  board::ButtonStates up{true, true, true, true, true, true};
  board::ButtonStates one_down = up;
  one_down[0] = false;
  history.AddButtons(At(0), one_down);     // the first state: no mark
  history.AddButtons(At(1'000), up);       // 1 released
  history.AddButtons(At(2'000), one_down); // 1 pressed
  history.BeginAbsence(At(3'000));
  history.EndAbsence(At(4'000));
  history.AddButtons(At(5'000), up);       // after an absence: the state only
  history.AddButtons(At(6'000), up);       // no change
  const auto columns = history.Columns(At(0), At(7'000), 7);
  const std::uint8_t presses[] = {0, 0, 1, 0, 0, 0, 0};
  const std::uint8_t releases[] = {0, 1, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(columns[i].presses, presses[i]) << i;
    EXPECT_EQ(columns[i].releases, releases[i]) << i;
    EXPECT_FALSE(columns[i].has_temperature);
  }
  EXPECT_EQ(history.Readings(), 5u);
  EXPECT_EQ(history.LatestButtons(), up);
}

TEST(History, AbsencesCoverTheirColumnsAndOneUnderWayReachesTheEnd) {
  History history;
  history.AddTemperature(At(0), 1);
  history.BeginAbsence(At(2'000));
  history.BeginAbsence(At(2'500));  // already away: ignored
  history.EndAbsence(At(4'000));
  history.EndAbsence(At(4'500));    // already back: ignored
  history.BeginAbsence(At(8'000));
  EXPECT_TRUE(history.Absent());
  const auto columns = history.Columns(At(0), At(10'000), 10);
  const bool absent[] = {false, false, true, true, false, false, false, false, true, true};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(columns[i].absent, absent[i]) << i;
  // Ranges wholly before, inside and after.
  EXPECT_FALSE(history.Columns(At(-5'000), At(-1'000), 4)[3].absent);
  EXPECT_TRUE(history.Columns(At(2'100), At(2'200), 3)[1].absent);
  EXPECT_TRUE(history.Columns(At(20'000), At(30'000), 2)[1].absent);
}

TEST(History, TimeNeverGoesBackAndEmptyOrOddRangesGiveEmptyColumns) {
  History history;
  EXPECT_FALSE(history.First());
  EXPECT_EQ(history.Columns(At(0), At(1'000), 4).size(), 4u);
  EXPECT_TRUE(history.Columns(At(0), At(1'000), 0).empty());
  EXPECT_TRUE(history.Columns(At(0), At(1'000), -3).empty());
  EXPECT_FALSE(history.Columns(At(1'000), At(0), 2)[0].has_temperature);

  history.AddTemperature(At(5'000), 10);
  history.AddTemperature(At(1'000), 20);  // the clock was set back: taken as at 5 s
  EXPECT_EQ(history.First(), At(5'000));
  EXPECT_EQ(history.Last(), At(5'000));
  const auto columns = history.Columns(At(0), At(10'000), 10);
  EXPECT_FALSE(columns[1].has_temperature);
  EXPECT_EQ(columns[5].first, 10);
  EXPECT_EQ(columns[5].last, 20);
  EXPECT_EQ(history.LatestTemperature(), 20);

  board::LoggedReport unknown;
  unknown.kind = board::LoggedKind::kUnknown;
  history.Add(unknown);
  EXPECT_EQ(history.Readings(), 2u);
}

}  // namespace
}  // namespace trend
