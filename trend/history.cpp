#include "trend/history.hpp"

#include <algorithm>

namespace trend {
namespace {

std::int64_t Ms(Time time) { return time.time_since_epoch().count(); }

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

History::History(std::size_t buckets_per_level)
    : buckets_per_level_(std::max<std::size_t>(1, buckets_per_level)) {
  std::int64_t width = kBaseBucket.count();
  for (int level = 0; level < kLevels; ++level, width *= 4) {
    levels_.push_back(Level{width, {}, true});
  }
}

Time History::Clamp(Time time) {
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
    if (level.buckets.empty() || level.buckets.back().index != index) {
      if (level.buckets.size() == buckets_per_level_) {
        level.buckets.pop_front();
        level.complete = false;
      }
      const auto offset = static_cast<std::uint32_t>(ms - index * level.width);
      level.buckets.push_back(Bucket{index, offset});
    }
    change(level.buckets.back());
  }
}

void History::AddTemperature(Time time, std::int16_t raw) {
  time = Clamp(time);
  Fold(time, [raw](Bucket& bucket) {
    if (!bucket.has_temperature) {
      bucket.first = bucket.low = bucket.high = raw;
      bucket.has_temperature = true;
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
  if (buttons_known_ && buttons_) {
    for (int k = 0; k < board::kButtonCount; ++k) {
      const auto i = static_cast<std::size_t>(k);
      if ((*buttons_)[i] && !up[i]) presses |= static_cast<std::uint8_t>(1u << k);
      if (!(*buttons_)[i] && up[i]) releases |= static_cast<std::uint8_t>(1u << k);
    }
  }
  Fold(time, [presses, releases](Bucket& bucket) {
    bucket.presses |= presses;
    bucket.releases |= releases;
  });
  buttons_ = up;
  buttons_known_ = true;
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
  if (Absent()) return;
  time = Clamp(time);
  if (absences_.size() == kMaxAbsences) absences_.pop_front();
  absences_.push_back({time, std::nullopt});
  buttons_known_ = false;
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
  const std::int64_t begin = Ms(from), span = Ms(to) - begin;
  if (count <= 0 || span <= 0) return columns;
  const auto column_of = [&](std::int64_t ms) {
    return static_cast<std::size_t>((ms - begin) * count / span);
  };

  // The coarsest level with at least one bucket a column, unless it no longer reaches back to
  // `from`: then the finest coarser one that does, else the coarsest.
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    if (levels_[i].width * count <= span) chosen = i;
  }
  const auto reaches = [begin](const Level& level) {
    return level.complete || level.buckets.front().index * level.width <= begin;
  };
  while (chosen + 1 < levels_.size() && !reaches(levels_[chosen])) ++chosen;

  const Level& level = levels_[chosen];
  // A bucket is drawn where its first reading came.
  const auto drawn_at = [&level](const Bucket& b) { return b.index * level.width + b.offset; };
  auto bucket = std::lower_bound(
      level.buckets.begin(), level.buckets.end(), begin,
      [&drawn_at](const Bucket& b, std::int64_t ms) { return drawn_at(b) < ms; });
  for (; bucket != level.buckets.end() && drawn_at(*bucket) < begin + span; ++bucket) {
    Column& column = columns[column_of(drawn_at(*bucket))];
    column.presses |= bucket->presses;
    column.releases |= bucket->releases;
    if (!bucket->has_temperature) continue;
    if (!column.has_temperature) {
      column.first = column.low = column.high = bucket->first;
      column.has_temperature = true;
    }
    column.last = bucket->last;
    column.low = std::min(column.low, bucket->low);
    column.high = std::max(column.high, bucket->high);
  }

  for (const Absence& absence : absences_) {
    if (Ms(absence.begin) >= begin + span || (absence.end && Ms(*absence.end) <= begin)) continue;
    const std::int64_t start = std::max(Ms(absence.begin), begin);
    const std::int64_t end = absence.end ? std::min(Ms(*absence.end), begin + span) : begin + span;
    const std::size_t last = column_of(std::max(start, end - 1));
    for (std::size_t i = column_of(start); i <= last; ++i) columns[i].absent = true;
  }
  return columns;
}

std::size_t History::MemoryBytes() const {
  std::size_t bytes = sizeof(*this) + absences_.size() * sizeof(Absence);
  for (const Level& level : levels_) bytes += level.buckets.size() * sizeof(Bucket);
  return bytes;
}

}  // namespace trend
