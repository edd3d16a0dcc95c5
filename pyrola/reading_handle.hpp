// The reading handle, shared by the presence check (UI thread) and the reader thread.
//
// These are Pyrola's cross-thread rules, and this class is where they hold:
//   1. The reader never starts a read on a handle the presence check has closed. A read begins
//      under the lock (BeginRead), and a handle that is let go while a read on it is under way is
//      not closed then: the read is cancelled, and the handle is closed once both the read and the
//      cancel call have returned, by whichever of the two threads sees the other done. So a handle
//      is closed exactly once, never under a read and never under a cancel.
//   2. Every change of presence starts a new generation. A report carries the generation of the
//      read that delivered it, and its texts are shown only while that generation is current,
//      which is checked on the UI thread, where generations change. So once the absent state has
//      been shown, no text from an earlier read reaches the window.
//   3. The UI thread never waits for the reader: nothing here blocks beyond a short lock, which
//      no one holds across a read, a cancel or a hand-over to the UI thread. A cancel that the
//      read ignores therefore holds up nothing but that read.
//   4. The reader waits for a handle on a condition (WaitForHandle) while there is none, and
//      Adopt wakes it; notifying never waits.
//   5. A read that failed because its handle's device is gone counts only while its generation is
//      current: the presence check then finds the device gone (DeviceGone) and lets the handles
//      go. A failed read of an earlier generation (cancelled, or its board already shown absent)
//      counts for nothing.
#pragma once

#include <condition_variable>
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

  // UI thread: lets go of the current handle (closing it now, or once the read under way and its
  // cancel have ended) and starts a new generation.
  void Release();
  // UI thread: takes a freshly opened handle (0 for none) in the current generation.
  void Adopt(hid::HidHandle handle);
  // UI thread: whether a handle is held.
  bool HasHandle() const;
  // UI thread: whether a read on the current handle failed because its device is gone.
  bool DeviceGone() const;

  // Reader thread: waits until there is a handle to read with.
  void WaitForHandle();
  // Reader thread: the handle to read with, or nothing when there is none. Every BeginRead that
  // gives a handle must be followed by EndRead once the read has returned, with `device_gone` set
  // when the read failed because the handle's device is gone.
  std::optional<Read> BeginRead();
  void EndRead(bool device_gone);

  // Whether texts of a read of this generation may still be shown.
  bool IsCurrent(Generation generation) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable adopted_;
  hid::HidHandle handle_ = 0;
  Generation generation_ = 1;
  bool device_gone_ = false;       // a read on handle_ failed because its device is gone
  hid::HidHandle in_read_ = 0;     // the handle of the read under way, 0 between reads
  bool in_read_released_ = false;  // let go during that read: closed once it and its cancel end
  bool cancel_under_way_ = false;  // Release is cancelling in_read_ outside the lock
};

}  // namespace pyrola
