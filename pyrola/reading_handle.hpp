// The reading handle, shared by the presence check (UI thread) and the reader thread.
//
// These are Pyrola's cross-thread rules, and this class is where they hold:
//   1. The reader never starts a read on a handle the presence check has closed. A read begins
//      under the lock (BeginRead), and a handle that is let go while a read on it is under way is
//      not closed then: the read is cancelled and the handle is closed by the reader when the read
//      has ended (EndRead). So a handle is closed exactly once, and never under a read.
//   2. Every change of presence starts a new generation. A report carries the generation of the
//      read that delivered it, and its texts are shown only while that generation is current,
//      which is checked on the UI thread, where generations change. So once the absent state has
//      been shown, no text from an earlier read reaches the window.
//   3. The UI thread never waits for the reader: nothing here blocks beyond a short lock, which
//      no one holds across a read or a hand-over to the UI thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "hid/hid.hpp"

namespace pyrola {

class ReadingHandle {
 public:
  using Generation = std::uint64_t;

  struct Read {
    hid::HidHandle handle;
    Generation generation;
  };

  // UI thread: lets go of the current handle (closing it now, or after the read under way) and
  // starts a new generation.
  void Release();
  // UI thread: takes a freshly opened handle (0 for none) in the current generation.
  void Adopt(hid::HidHandle handle);

  // Reader thread: the handle to read with, or nothing when there is none. Every BeginRead that
  // gives a handle must be followed by EndRead once the read has returned.
  std::optional<Read> BeginRead();
  void EndRead();

  // Whether texts of a read of this generation may still be shown.
  bool IsCurrent(Generation generation) const;

 private:
  mutable std::mutex mutex_;
  hid::HidHandle handle_ = 0;
  Generation generation_ = 1;
  hid::HidHandle in_read_ = 0;        // the handle of the read under way, 0 between reads
  bool in_read_released_ = false;    // then EndRead closes it
};

}  // namespace pyrola
