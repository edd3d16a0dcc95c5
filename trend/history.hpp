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
inline constexpr std::size_t kDefaultBucketsPerLevel = std::size_t{1} << 18;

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
  // Presses and releases are the changes from the last button report. Before the first report,
  // and again after an absence, every button counts as up, its rest, so that the first report
  // of a button held down marks its press.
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

  // `count` columns of equal width over [from, to): column i covers [from + i * w / count,
  // from + (i + 1) * w / count) in whole milliseconds, w being to - from. A bucket counts in the
  // column where it starts, one that starts before `from` in the first. An absence still under
  // way counts up to `to`.
  std::vector<Column> Columns(Time from, Time to, int count) const;

  // Bytes held, for the benchmarks.
  std::size_t MemoryBytes() const;

 private:
  // A bucket's index (its start time / its level's width) and its marks share one word, so that
  // a bucket takes 16 bytes: bits 0-5 presses, 8-13 releases, 15 "has a temperature", the index
  // from bit 16 on.
  struct Bucket {
    std::int64_t key = 0;
    std::int16_t first = 0, last = 0, low = 0, high = 0;

    std::int64_t Index() const { return key >> 16; }
    std::uint8_t Presses() const { return static_cast<std::uint8_t>(key & 0x3F); }
    std::uint8_t Releases() const { return static_cast<std::uint8_t>((key >> 8) & 0x3F); }
    bool HasTemperature() const { return (key & 0x8000) != 0; }
  };
  static_assert(sizeof(Bucket) == 16);
  // The newest buckets of one width, oldest first: a vector that grows up to the limit and then
  // turns into a ring, overwriting its oldest bucket.
  struct Level {
    std::int64_t width = 0;  // milliseconds
    std::vector<Bucket> ring;
    std::size_t head = 0;  // the oldest bucket, once the ring is full
    bool complete = true;  // nothing was dropped yet: it reaches back to the first reading

    std::size_t Size() const { return ring.size(); }
    const Bucket& operator[](std::size_t i) const {
      i += head;
      return ring[i < ring.size() ? i : i - ring.size()];
    }
    Bucket& Newest() { return ring[(head == 0 ? ring.size() : head) - 1]; }
  };
  struct Absence {
    Time begin;
    std::optional<Time> end;
  };
  static constexpr std::size_t kMaxAbsences = 4096;

  Time Clamp(Time time);
  // Applies `change` to the bucket of `time` in each level, made where missing.
  template <typename Change>
  void Fold(Time time, Change change);

  std::size_t buckets_per_level_;
  std::vector<Level> levels_;
  std::deque<Absence> absences_;  // oldest first; only the newest may be open
  std::optional<Time> first_, last_;
  std::optional<std::int16_t> latest_temperature_;
  std::optional<board::ButtonStates> buttons_;
  board::ButtonStates held_;  // what the next report's changes are told from
  std::size_t readings_ = 0;
};

}  // namespace trend
