// What the plot has to show, kept at a few resolutions so that any visible span is drawn from a
// bounded number of buckets and an hour at 1,000 reports a second fits in a few megabytes.
//
// Level 0 folds readings into buckets of kBaseBucket; each level above folds four buckets of the
// level below into one. A bucket keeps the first, last, lowest and highest raw temperature of its
// readings and which buttons went down or up in it. Each level keeps its newest
// `buckets_per_level` non-empty buckets, so the fine levels cover the recent past and the coarse
// ones reach back much further. Columns() folds the coarsest level whose buckets are no wider
// than a column, or a coarser one where that level no longer reaches back to the asked start.
//
// Times never go back: a reading stamped before the newest one (a wall clock set back) is taken
// as at the newest one's time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "protocol/board.hpp"
#include "protocol/report_log.hpp"

namespace trend {

using Time = board::LogTime;  // UTC, milliseconds
using Millis = std::chrono::milliseconds;

inline constexpr Millis kBaseBucket{10};
inline constexpr int kLevels = 8;  // 10 ms ... 163.84 s
inline constexpr std::size_t kDefaultBucketsPerLevel = std::size_t{1} << 19;

// One pixel column of the plot: what the history holds for [from, to).
struct Column {
  bool has_temperature = false;
  std::int16_t first = 0, last = 0, low = 0, high = 0;  // signed raw readings, 1/16 degC
  std::uint8_t presses = 0;   // bit k - 1: button k went down in this column
  std::uint8_t releases = 0;  // bit k - 1: button k came up in this column
  bool absent = false;        // the board was away for some of this column
};

class History {
 public:
  explicit History(std::size_t buckets_per_level = kDefaultBucketsPerLevel);

  void AddTemperature(Time time, std::int16_t raw);
  // Presses and releases are the changes from the last button report; the first button report
  // after the start or after an absence only sets the state and marks nothing.
  void AddButtons(Time time, const board::ButtonStates& up);
  // Adds what a logged report carries (reports of unknown kind or too short add nothing).
  void Add(const board::LoggedReport& report);

  // The board went away at `time`, and came back at `time`. An absence not ended yet reaches to
  // the newest time the history is asked about.
  void BeginAbsence(Time time);
  void EndAbsence(Time time);
  bool Absent() const;

  // The first and the newest time of a reading or an absence, or nothing when empty.
  std::optional<Time> First() const;
  std::optional<Time> Last() const;
  // The newest temperature and button state, if any.
  std::optional<std::int16_t> LatestTemperature() const;
  std::optional<board::ButtonStates> LatestButtons() const;
  std::size_t Readings() const;  // temperature and button reports added

  // `count` columns of equal width over [from, to); an absence still under way counts up to `to`.
  std::vector<Column> Columns(Time from, Time to, int count) const;

  // Bytes held, for the benchmarks.
  std::size_t MemoryBytes() const;

 private:
  struct Bucket {
    std::int64_t index = 0;  // start time / the level's width, in milliseconds
    std::uint32_t offset = 0;  // when its first reading came, from its start: where it is drawn
    std::int16_t first = 0, last = 0, low = 0, high = 0;
    std::uint8_t presses = 0, releases = 0;
    bool has_temperature = false;
  };
  struct Level {
    std::int64_t width = 0;  // milliseconds
    std::deque<Bucket> buckets;
    bool complete = true;  // nothing was dropped yet: it reaches back to the first reading
  };
  struct Absence {
    Time begin;
    std::optional<Time> end;
  };
  static constexpr std::size_t kMaxAbsences = 4096;

  Time Clamp(Time time);
  // The bucket of `time` in each level, made where missing.
  template <typename Change>
  void Fold(Time time, Change change);

  std::size_t buckets_per_level_;
  std::vector<Level> levels_;
  std::deque<Absence> absences_;
  std::optional<Time> first_, last_;
  std::optional<std::int16_t> latest_temperature_;
  std::optional<board::ButtonStates> buttons_;
  bool buttons_known_ = false;  // presses and releases can be told from the next report
  std::size_t readings_ = 0;
};

}  // namespace trend
