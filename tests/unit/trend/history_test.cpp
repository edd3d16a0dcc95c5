#include "trend/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace trend {
namespace {

const std::int64_t kStartMs = 1'800'000'000'000;

Time At(std::int64_t ms) { return Time(Millis(kStartMs + ms)); }

board::ButtonStates AllUp() { return {true, true, true, true, true, true}; }

// What was added, replayed by brute force: each reading is taken to the start of its bucket of
// `width`, and that start (or `from`, for a bucket holding `from`) to the column whose edges
// hold it, found by walking the edges.
struct Reading {
  std::int64_t ms;
  bool is_temperature;
  std::int16_t raw;
  board::ButtonStates up;
};

std::vector<Column> BruteForce(const std::vector<Reading>& readings, std::int64_t from,
                               std::int64_t to, int count, std::int64_t width) {
  std::vector<Column> columns(static_cast<std::size_t>(count));
  const auto edge = [&](int i) { return from + i * (to - from) / count; };
  board::ButtonStates state = AllUp();  // buttons rest up
  for (const Reading& reading : readings) {
    std::uint8_t presses = 0, releases = 0;
    if (!reading.is_temperature) {
      for (int k = 0; k < board::kButtonCount; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (state[i] && !reading.up[i]) presses |= static_cast<std::uint8_t>(1 << k);
        if (!state[i] && reading.up[i]) releases |= static_cast<std::uint8_t>(1 << k);
      }
      state = reading.up;
    }
    const std::int64_t start = reading.ms - ((reading.ms % width) + width) % width;
    if (start + width <= from || start >= to) continue;
    const std::int64_t at = std::max(start, from);
    int i = 0;
    while (edge(i + 1) <= at) ++i;
    Column& column = columns[static_cast<std::size_t>(i)];
    column.presses |= presses;
    column.releases |= releases;
    if (!reading.is_temperature) continue;
    if (!column.has_temperature) column.first = column.low = column.high = reading.raw;
    column.has_temperature = true;
    column.last = reading.raw;
    column.low = std::min(column.low, reading.raw);
    column.high = std::max(column.high, reading.raw);
  }
  return columns;
}

void ExpectSameColumns(const std::vector<Column>& expected, const std::vector<Column>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "column " << i);
    const Column& e = expected[i];
    const Column& a = actual[i];
    ASSERT_EQ(e.has_temperature, a.has_temperature);
    if (e.has_temperature) {
      EXPECT_EQ(e.first, a.first);
      EXPECT_EQ(e.last, a.last);
      EXPECT_EQ(e.low, a.low);
      EXPECT_EQ(e.high, a.high);
    }
    EXPECT_EQ(e.presses, a.presses);
    EXPECT_EQ(e.releases, a.releases);
    EXPECT_FALSE(a.absent);
  }
}

// Readings in the times given, noisy temperatures across the sign and a button now and then.
std::vector<Reading> Noisy(std::int64_t from, std::int64_t to, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Reading> readings;
  board::ButtonStates up = AllUp();
  int raw = 0;
  for (std::int64_t ms = from; ms < to; ms += random() % 8) {
    if (random() % 50 == 0) {
      up[random() % board::kButtonCount] ^= true;
      readings.push_back({ms, false, 0, up});
    } else {
      raw = std::clamp(raw + static_cast<int>(random() % 41) - 20, -400, 400);
      readings.push_back({ms, true, static_cast<std::int16_t>(raw), {}});
    }
  }
  return readings;
}

void AddAll(History& history, const std::vector<Reading>& readings) {
  for (const Reading& reading : readings) {
    if (reading.is_temperature) history.AddTemperature(At(reading.ms), reading.raw);
    else history.AddButtons(At(reading.ms), reading.up);
  }
}

TEST(HistoryColumns, FoldTheBucketsOfTheCoarsestLevelNoWiderThanAColumn) {
  const std::vector<Reading> readings = Noisy(0, 120'000, 7);
  History history;
  AddAll(history, readings);
  EXPECT_EQ(history.Readings(), readings.size());

  struct Case {
    std::int64_t from, to;
    int count;
    std::int64_t width;  // of the level's buckets expected to be used
  };
  const Case cases[] = {
      {1'000, 1'050, 100, 10},        // columns finer than the finest buckets
      {5'003, 6'003, 1'000, 10},      // one millisecond a column, not on a bucket edge
      {10'000, 11'000, 7, 40},        // columns of unequal width
      {20'000, 30'000, 1'600, 10},
      {0, 60'000, 1'600, 10},
      {-3'000, 57'000, 1'500, 40},    // starts before the first reading
      {1'234, 101'234, 333, 160},
      {0, 120'000, 187, 640},
      {-100'000, 200'000, 50, 2'560},  // beyond both ends of the readings
      {0, 120'000, 1, 40'960},
      {-1'000'000, 10'000'000, 3, 655'360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.from << ", " << c.to << ") in " << c.count);
    ExpectSameColumns(BruteForce(readings, c.from, c.to, c.count, c.width),
                      history.Columns(At(c.from), At(c.to), c.count));
  }
}

TEST(HistoryColumns, ShowOldReadingsFromACoarserLevelWhereTheFinerOnesNoLongerReach) {
  // 100 buckets a level: level 0 holds the newest second, 1 four seconds, 2 sixteen, 3 64 and
  // 4 (2.56 s) all of the 100 seconds.
  std::vector<Reading> readings;
  for (std::int64_t ms = 0; ms < 100'000; ms += 5) {
    readings.push_back({ms, true, static_cast<std::int16_t>(ms / 5 % 1000 - 500), {}});
  }
  History history(100);
  AddAll(history, readings);

  struct Case {
    std::int64_t from, to;
    int count;
    std::int64_t width;
  };
  const Case cases[] = {
      {99'000, 100'000, 100, 10},   // recent: the finest level
      {97'000, 100'000, 300, 40},   // 10 ms columns, but level 0 holds the newest second only
      {96'000, 100'000, 100, 40},   // 40 ms columns: level 1 holds these four seconds
      {90'000, 100'000, 100, 160},  // 100 ms columns: level 1 reaches back 4 s only
      {0, 100'000, 100, 2'560},     // 1 s columns: level 3 lost the start
      {0, 100'000, 1'000, 2'560},   // 100 ms columns, all the way back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.from << ", " << c.to << ") in " << c.count);
    const auto columns = history.Columns(At(c.from), At(c.to), c.count);
    ExpectSameColumns(BruteForce(readings, c.from, c.to, c.count, c.width), columns);
    const auto first = std::find_if(columns.begin(), columns.end(),
                                    [](const Column& column) { return column.has_temperature; });
    ASSERT_NE(first, columns.end());
    EXPECT_EQ(first - columns.begin(), 0) << "the start of the span is shown";
  }
}

TEST(HistoryColumns, SpansOutsideTheReadingsOrEmptyShowNothing) {
  History empty;
  EXPECT_FALSE(empty.First());
  EXPECT_FALSE(empty.Last());
  EXPECT_FALSE(empty.LatestTemperature());
  EXPECT_FALSE(empty.LatestButtons());
  EXPECT_EQ(empty.Readings(), 0u);
  EXPECT_FALSE(empty.Absent());

  // Readings in [10 s, 20 s); the spans start and end beyond the buckets that hold them.
  History history;
  for (std::int64_t ms = 10'000; ms < 20'000; ms += 3) history.AddTemperature(At(ms), 100);
  for (const History* h : {&empty, &history}) {
    for (const auto& [from, to] : {std::pair{0, 10'000}, std::pair{21'000, 90'000},
                                   std::pair{15'000, 15'000}, std::pair{16'000, 15'000}}) {
      SCOPED_TRACE(::testing::Message() << "[" << from << ", " << to << ")");
      const auto columns = h->Columns(At(from), At(to), 64);
      ASSERT_EQ(columns.size(), 64u);
      for (const Column& column : columns) {
        EXPECT_FALSE(column.has_temperature || column.presses || column.releases || column.absent);
      }
    }
    EXPECT_TRUE(h->Columns(At(0), At(30'000), 0).empty());
    EXPECT_TRUE(h->Columns(At(0), At(30'000), -5).empty());
  }
}

TEST(HistoryTimes, AReadingStampedBeforeTheNewestIsTakenAsAtTheNewest) {
  History history;
  history.AddTemperature(At(1'000), 10);
  history.AddTemperature(At(400), 20);  // the clock was set back
  history.AddButtons(At(300), AllUp());
  board::ButtonStates down = AllUp();
  down[0] = false;
  history.AddButtons(At(200), down);
  history.AddTemperature(At(1'003), 30);
  EXPECT_EQ(history.First(), At(1'000));
  EXPECT_EQ(history.Last(), At(1'003));
  EXPECT_EQ(history.LatestTemperature(), 30);

  const auto columns = history.Columns(At(0), At(2'000), 200);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(columns[i].has_temperature, i == 100) << "column " << i;
  }
  EXPECT_EQ(columns[100].first, 10);
  EXPECT_EQ(columns[100].last, 30);
  EXPECT_EQ(columns[100].low, 10);
  EXPECT_EQ(columns[100].high, 30);
  EXPECT_EQ(columns[100].presses, 0b1);

  history.BeginAbsence(At(0));
  EXPECT_EQ(history.Last(), At(1'003));
  EXPECT_FALSE(history.Columns(At(0), At(1'003), 1)[0].absent);
  EXPECT_TRUE(history.Columns(At(1'003), At(1'004), 1)[0].absent);
}

TEST(HistoryButtons, MarkChangesFromTheLastReportAndFromRestAfterTheStartOrAnAbsence) {
  History history;
  board::ButtonStates up = AllUp();
  up[1] = false;  // button 2 down at the start: a press, as every button rests up
  history.AddButtons(At(5), up);
  history.AddButtons(At(15), up);  // nothing changes
  up[1] = true;
  up[2] = false;
  up[5] = false;
  history.AddButtons(At(25), up);  // 2 up, 3 and 6 down
  history.BeginAbsence(At(30));
  history.EndAbsence(At(40));
  up[0] = false;
  up[2] = true;
  history.AddButtons(At(45), up);  // the first report since, against rest: 1 and 6 down
  up[0] = true;
  history.AddButtons(At(55), up);  // 1 up
  up[0] = false;
  history.AddButtons(At(56), up);  // and down again, in the same bucket

  EXPECT_EQ(history.Readings(), 6u);
  EXPECT_EQ(history.LatestButtons(), up);
  const auto columns = history.Columns(At(0), At(100), 10);
  const struct {
    std::uint8_t presses, releases;
  } expected[] = {{0b10, 0}, {0, 0}, {0b100100, 0b10}, {0, 0}, {0b100001, 0},
                  {0b1, 0b1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "column " << i);
    EXPECT_EQ(columns[i].presses, expected[i].presses);
    EXPECT_EQ(columns[i].releases, expected[i].releases);
    EXPECT_FALSE(columns[i].has_temperature);
    EXPECT_EQ(columns[i].absent, i == 3);
  }
}

TEST(HistoryAbsences, MarkEachColumnTheyOverlapAndAnOpenOneReachesTheEnd) {
  History history;
  history.AddTemperature(At(0), 1);
  history.BeginAbsence(At(150));
  history.BeginAbsence(At(170));  // already away: ignored
  EXPECT_TRUE(history.Absent());
  history.EndAbsence(At(300));  // ends on the edge of column 3
  history.EndAbsence(At(310));  // already back: ignored
  EXPECT_FALSE(history.Absent());
  history.BeginAbsence(At(555));
  history.EndAbsence(At(556));
  history.BeginAbsence(At(870));
  EXPECT_EQ(history.Last(), At(870));

  const auto absent = [&](std::int64_t from, std::int64_t to, int count) {
    std::vector<bool> marks;
    for (const Column& column : history.Columns(At(from), At(to), count)) {
      marks.push_back(column.absent);
    }
    return marks;
  };
  using Marks = std::vector<bool>;
  EXPECT_EQ(absent(0, 1'000, 10), (Marks{0, 1, 1, 0, 0, 1, 0, 0, 1, 1}));
  EXPECT_EQ(absent(200, 250, 2), (Marks{1, 1}));      // inside one absence
  EXPECT_EQ(absent(300, 555, 3), (Marks{0, 0, 0}));   // between two
  EXPECT_EQ(absent(5'000, 6'000, 2), (Marks{1, 1}));  // long after: still away
  EXPECT_EQ(absent(0, 150, 3), (Marks{0, 0, 0}));

  history.EndAbsence(At(900));
  EXPECT_EQ(absent(0, 1'000, 10), (Marks{0, 1, 1, 0, 0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(absent(900, 2'000, 4), (Marks{0, 0, 0, 0}));
}

TEST(HistoryAbsences, OnlyTheNewestAreKept) {
  History history;
  const int count = 5'000;
  for (int i = 0; i < count; ++i) {
    history.BeginAbsence(At(i * 10));
    history.EndAbsence(At(i * 10 + 5));
  }
  const auto columns = history.Columns(At(0), At(count * 10), count);
  const auto kept = std::count_if(columns.begin(), columns.end(),
                                  [](const Column& column) { return column.absent; });
  EXPECT_EQ(kept, 4'096);
  EXPECT_TRUE(columns.back().absent);
  EXPECT_FALSE(columns[count - 4'096 - 1].absent);
}

TEST(HistoryAdd, TakesWhatEachKindOfReportCarries) {
  History history;
  history.Add(board::ReadReport(At(0), std::vector<std::uint8_t>{0, 1, 0x80, 0xFF}));
  ASSERT_TRUE(history.LatestTemperature());
  EXPECT_EQ(*history.LatestTemperature(), -128);  // signed, 1/16 degC
  history.Add(board::ReadReport(At(1), std::vector<std::uint8_t>{0, 2, 0x3E, 0}));
  ASSERT_TRUE(history.LatestButtons());
  EXPECT_FALSE((*history.LatestButtons())[0]);
  EXPECT_TRUE((*history.LatestButtons())[1]);
  history.Add(board::ReadReport(At(2), std::vector<std::uint8_t>{0, 9, 1, 2}));
  history.Add(board::ReadReport(At(3), std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(history.Readings(), 2u);
  EXPECT_EQ(history.Last(), At(1));
  EXPECT_EQ(history.LatestTemperature(), -128);
}

TEST(HistoryMemory, StaysBoundedWhateverRuns) {
  History history(256);
  std::int64_t ms = 0;
  const auto add = [&](int readings) {
    for (int i = 0; i < readings; ++i, ms += 230) history.AddTemperature(At(ms), 0);
  };
  add(1'000);
  const std::size_t small = history.MemoryBytes();
  add(200'000);  // 46,000 s: fills even the coarsest level (256 buckets of 163.84 s)
  const std::size_t full = history.MemoryBytes();
  EXPECT_GT(full, small);
  add(200'000);
  EXPECT_EQ(history.MemoryBytes(), full);
  EXPECT_LT(full, 8u * 256u * 32u + 16'384u);
}

}  // namespace
}  // namespace trend
