/*
 * Keeps a bounded, multi-resolution history of readings and turns any span of it into pixel
 * columns. Each reading first goes through Clamp, so times never go back, then Fold finds or makes
 * the newest bucket of every level and applies the reading to it. AddTemperature and AddButtons
 * are the two callers of Fold, and Add picks between them by the report's kind. Columns picks one
 * level, folds its buckets into the columns and then marks the columns that absences cover.
 */
#include "trend/history.hpp"

#include <algorithm>

namespace trend {
namespace {

std::int64_t Ms(Time time) { return time.time_since_epoch().count(); }

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // Rounds toward minus infinity, unlike `/`: for -5 / 4, `/` gives -1, the remainder is nonzero
  // and the signs differ, so the result is -2.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

constexpr std::int64_t kHasTemperature = 0x8000;

std::int64_t Marks(std::uint8_t presses, std::uint8_t releases) {
  // Presses go in the low byte and releases in the byte above it, ready to be OR'd into a bucket's
  // key.
  return std::int64_t{presses} | std::int64_t{releases} << 8;
}

}  // namespace

// A limit of zero is raised to one, so that every level can hold at least the bucket that Newest()
// returns.
History::History(std::size_t buckets_per_level)
    : buckets_per_level_(std::max<std::size_t>(1, buckets_per_level)) {
  // true means up: before the first report, every button counts as at rest.
  held_.fill(true);
  std::int64_t width = kBaseBucket.count();
  // Widths are 10, 40, 160 ms and so on, four times the width of the level below.
  for (int level = 0; level < kLevels; ++level, width *= 4) {
    levels_.push_back(Level{width, {}, 0, true});
  }
}

Time History::Clamp(Time time) {
  // An earlier time becomes the newest one, so bucket indices never decrease and only the newest
  // bucket of a level can be the one a reading belongs to.
  if (last_ && time < *last_) time = *last_;
  if (!first_) first_ = time;
  last_ = time;
  return time;
}

template <typename Change>
void History::Fold(Time time, Change change) {
  const std::int64_t ms = Ms(time);
  for (Level& level : levels_) {
    const std::int64_t index = FloorDiv(ms, level.width);
    if (level.Size() == 0 || level.Newest().Index() != index) {
      // Index shifted to bit 16 and up, with no marks and no temperature yet.
      const Bucket fresh{index * 65536};
      if (level.Size() < buckets_per_level_) {
        // Grown by hand so that the vector never holds more than the limit.
        if (level.ring.size() == level.ring.capacity()) {
          // Capacity doubles from at least 64 and is capped at the limit: with a limit of 100,
          // capacity goes 64, then 100.
          level.ring.reserve(std::min(buckets_per_level_,
                                      std::max<std::size_t>(64, level.ring.capacity() * 2)));
        }
        level.ring.push_back(fresh);
      } else {
        // A full ring overwrites its oldest bucket at head and moves head on, so it no longer
        // reaches back to the first reading.
        level.ring[level.head] = fresh;
        level.head = level.head + 1 == level.ring.size() ? 0 : level.head + 1;
        level.complete = false;
      }
    }
    change(level.Newest());
  }
}

void History::AddTemperature(Time time, std::int16_t raw) {
  time = Clamp(time);
  Fold(time, [raw](Bucket& bucket) {
    // The first temperature in a bucket sets all four values, since the zeros it started with are
    // not readings.
    if (!bucket.HasTemperature()) {
      bucket.first = bucket.low = bucket.high = raw;
      bucket.key |= kHasTemperature;
    }
    bucket.last = raw;
    bucket.low = std::min(bucket.low, raw);
    bucket.high = std::max(bucket.high, raw);
  });
  latest_temperature_ = raw;
  ++readings_;
}

void History::AddButtons(Time time, const board::ButtonStates& up) {
  time = Clamp(time);
  std::uint8_t presses = 0, releases = 0;
  for (int k = 0; k < board::kButtonCount; ++k) {
    const auto i = static_cast<std::size_t>(k);
    // A press is a button that was up and is now down, and a release is the reverse.
    if (held_[i] && !up[i]) presses |= static_cast<std::uint8_t>(1u << k);
    if (!held_[i] && up[i]) releases |= static_cast<std::uint8_t>(1u << k);
  }
  // A report that changes nothing marks nothing, and needs no bucket.
  if ((presses | releases) != 0) {
    const std::int64_t marks = Marks(presses, releases);
    Fold(time, [marks](Bucket& bucket) { bucket.key |= marks; });
  }
  buttons_ = up;
  held_ = up;
  ++readings_;
}

void History::Add(const board::LoggedReport& report) {
  if (report.kind == board::LoggedKind::kTemperature && report.temperature) {
    AddTemperature(report.time, report.temperature->AsSigned());
  } else if (report.kind == board::LoggedKind::kButtons && report.buttons_up) {
    AddButtons(report.time, *report.buttons_up);
  }
}

void History::BeginAbsence(Time time) {
  // A second begin while an absence is still open is ignored.
  if (Absent()) return;
  time = Clamp(time);
  // Past 4096 absences, the oldest is forgotten.
  if (absences_.size() == kMaxAbsences) absences_.pop_front();
  absences_.push_back({time, std::nullopt});
  held_.fill(true);
}

void History::EndAbsence(Time time) {
  if (!Absent()) return;
  absences_.back().end = Clamp(time);
}

bool History::Absent() const { return !absences_.empty() && !absences_.back().end; }

std::optional<Time> History::First() const { return first_; }
std::optional<Time> History::Last() const { return last_; }
std::optional<std::int16_t> History::LatestTemperature() const { return latest_temperature_; }
std::optional<board::ButtonStates> History::LatestButtons() const { return buttons_; }
std::size_t History::Readings() const { return readings_; }

std::vector<Column> History::Columns(Time from, Time to, int count) const {
  std::vector<Column> columns(static_cast<std::size_t>(std::max(0, count)));
  const std::int64_t begin = Ms(from), end = Ms(to), span = end - begin, n = count;
  if (count <= 0 || span <= 0) return columns;
  // The column holding `ms` in [begin, end): the last i whose edge begin + i * span / n is not
  // after it.
  const auto column_of = [&](std::int64_t ms) {
    // With begin 0, span 10 and n 4, the edges are 0, 2, 5 and 7, so ms 1 maps to 0, ms 2 to 1 and
    // ms 9 to 3.
    return static_cast<std::size_t>(((ms - begin + 1) * n - 1) / span);
  };

  // The coarsest level whose buckets are no wider than a column, unless it no longer reaches back
  // to `from`: then the finest coarser one that does, else the coarsest.
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    // With a span of 60000 ms over 600 columns, a column is 100 ms wide, so level 1 (40 ms) is
    // chosen.
    if (levels_[i].width * n <= span) chosen = i;
  }
  const auto reaches = [begin](const Level& level) {
    // Levels are oldest first, so level[0] is the oldest bucket kept. An empty level is still
    // complete, so it is never indexed.
    return level.complete || level[0].Index() * level.width <= begin;
  };
  while (chosen + 1 < levels_.size() && !reaches(levels_[chosen])) ++chosen;
  const Level& level = levels_[chosen];

  // From the bucket that holds `from` (or the first after it) to the last that starts before `to`.
  const std::int64_t first_index = FloorDiv(begin, level.width);
  std::size_t lo = 0, hi = level.Size();
  // Bucket indices rise from oldest to newest, so this finds the first bucket at or after `from`.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (level[mid].Index() < first_index) lo = mid + 1;
    else hi = mid;
  }
  for (std::size_t i = lo; i < level.Size(); ++i) {
    const Bucket& bucket = level[i];
    const std::int64_t start = bucket.Index() * level.width;
    if (start >= end) break;
    Column& column = columns[column_of(std::max(start, begin))];
    column.presses |= bucket.Presses();
    column.releases |= bucket.Releases();
    if (!bucket.HasTemperature()) continue;
    if (!column.has_temperature) {
      column.first = column.low = column.high = bucket.first;
      column.has_temperature = true;
    }
    column.last = bucket.last;
    column.low = std::min(column.low, bucket.low);
    column.high = std::max(column.high, bucket.high);
  }

  // Absences follow one another, so the first one still under way at `from` is found by halves.
  auto absence = std::partition_point(
      absences_.begin(), absences_.end(),
      [begin](const Absence& a) { return a.end && Ms(*a.end) <= begin; });
  for (; absence != absences_.end() && Ms(absence->begin) < end; ++absence) {
    const std::int64_t a_begin = std::max(Ms(absence->begin), begin);
    // An absence still open runs to `to`.
    const std::int64_t a_end = absence->end ? std::min(Ms(*absence->end), end) : end;
    // The end is exclusive, so its last millisecond is a_end - 1. The max keeps a zero-length
    // absence in its own column.
    const std::size_t last = column_of(std::max(a_begin, a_end - 1));
    for (std::size_t i = column_of(a_begin); i <= last; ++i) columns[i].absent = true;
  }
  return columns;
}

std::size_t History::MemoryBytes() const {
  // A deque's blocks hold about 512 bytes each.
  const std::size_t absence_bytes = (absences_.size() * sizeof(Absence) / 512 + 1) * 512;
  std::size_t bytes = sizeof(*this) + levels_.capacity() * sizeof(Level) + absence_bytes;
  for (const Level& level : levels_) bytes += level.ring.capacity() * sizeof(Bucket);
  return bytes;
}

}  // namespace trend
