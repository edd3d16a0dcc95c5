// The input reports a readable hidraw handle keeps between reads, and the rule that decides which
// of them a read gets.
//
// hidraw stamps no report with its time, so each counts from the earliest moment it may have come:
// the moment it was taken off the node when someone was waiting on the node since its queue was
// last emptied (the input thread armed on it, or a reader in poll()), since the wait would have
// ended as it came; otherwise the moment the queue was last found empty, since it may have waited
// there all along (the input thread leaves a flooding node alone between moves).
//
// A read gets the oldest report, so a reader that keeps up gets every report, in order. When the
// oldest has waited longer than the stale limit, the reader has fallen behind (it paused between
// reads, as Pyrola does for 100 ms, or was held up): it gets the newest report, and the ones that
// waited meanwhile are dropped. A reader that has fallen behind is better served by the device's
// present state than by a replay of what it missed: a reader that takes one report per pass would
// otherwise show readings from before a device stopped sending for as long as the replay lasts,
// 32 passes. Reports that have not waited that long stay, in order, for a reader that was held up
// only briefly. The ring keeps at most kCapacity reports, dropping the oldest, as the system's HID
// class driver does by default; the reports it dropped still count towards how long its reader has
// been behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hidsys {

class InputRing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 32;

  // `opened`: when the node was opened, with its queue empty. Nothing is allocated before the
  // first report.
  InputRing(Clock::time_point opened, Clock::duration stale_after)
      : stale_after_(stale_after), drained_at_(opened) {}

  // A report just taken off the node. `watched`: someone waited on the node from the moment its
  // queue was last found empty until now.
  void Add(std::span<const std::uint8_t> report, bool watched, Clock::time_point now) {
    if (slots_.empty()) slots_.resize(kCapacity);
    if (count_ == kCapacity) {
      // The oldest kept stands for those dropped before it: its reader has been behind since
      // the first of them came.
      const Clock::time_point since = slots_[first_].since;
      first_ = (first_ + 1) % kCapacity;
      --count_;
      slots_[first_].since = since;
    }
    Report& slot = slots_[(first_ + count_++) % kCapacity];
    slot.bytes.assign(report.begin(), report.end());  // the slot's storage is reused
    slot.since = watched ? now : drained_at_;
  }
  // Whatever the node still queues came no earlier than `now`: its queue was found empty, or the
  // report just taken off it woke its reader, so that the ones behind it came later.
  void Drained(Clock::time_point now) { drained_at_ = now; }

  // The report a read gets now (see above), taken out of the ring and valid until the next Add;
  // nothing when the ring is empty.
  std::optional<std::span<const std::uint8_t>> Take(Clock::time_point now) {
    if (count_ == 0) return std::nullopt;
    if (now - slots_[first_].since > stale_after_) {
      first_ = (first_ + count_ - 1) % kCapacity;
      count_ = 1;
    }
    const Report& taken = slots_[first_];
    first_ = (first_ + 1) % kCapacity;
    --count_;
    return taken.bytes;
  }

  bool empty() const { return count_ == 0; }

 private:
  struct Report {
    std::vector<std::uint8_t> bytes;  // as hidraw gave it
    Clock::time_point since;          // the earliest it, or one dropped before it, may have come
  };

  const Clock::duration stale_after_;
  Clock::time_point drained_at_;
  std::vector<Report> slots_;  // a ring of kCapacity, from the first report on
  std::size_t first_ = 0;      // the oldest report's slot
  std::size_t count_ = 0;
};

}  // namespace hidsys
