/*
 * Carries out the reading handle's hand-over under one mutex. BeginRead records the handle being
 * read. Release closes an idle handle at once, or cancels a read on it outside the lock. After
 * such a cancel, Release and EndRead each close the handle only when they see the other side has
 * finished.
 */
#include "pyrola/reading_handle.hpp"

#include "hid/hid.hpp"

namespace pyrola {

void ReadingHandle::Release() {
  hid::HidHandle close_now = 0;
  hid::HidHandle cancel = 0;
  {
    std::lock_guard lock(mutex_);
    // A new generation on every release, with or without a handle, so texts of any earlier read
    // stop showing.
    ++generation_;
    device_gone_ = false;
    if (handle_ == 0) return;
    if (handle_ == in_read_) {
      in_read_released_ = true;
      cancel_under_way_ = true;
      cancel = handle_;
    } else {
      close_now = handle_;
    }
    handle_ = 0;
  }
  if (cancel != 0) {
    hid::HidCancel(cancel);
    std::lock_guard lock(mutex_);
    cancel_under_way_ = false;
    // A read that ended meanwhile left the close to this side.
    if (in_read_ != cancel) close_now = cancel;
  }
  hid::HidClose(close_now);
}

void ReadingHandle::Adopt(hid::HidHandle handle) {
  {
    std::lock_guard lock(mutex_);
    handle_ = handle;
  }
  // Notified after the lock is left; a zero handle wakes no one, since WaitForHandle would only
  // sleep again.
  if (handle != 0) adopted_.notify_all();
}

bool ReadingHandle::HasHandle() const {
  std::lock_guard lock(mutex_);
  return handle_ != 0;
}

bool ReadingHandle::DeviceGone() const {
  std::lock_guard lock(mutex_);
  return device_gone_;
}

void ReadingHandle::WaitForHandle() {
  std::unique_lock lock(mutex_);
  adopted_.wait(lock, [&] { return handle_ != 0; });
}

std::optional<ReadingHandle::Read> ReadingHandle::BeginRead() {
  std::lock_guard lock(mutex_);
  if (handle_ == 0) return std::nullopt;
  in_read_ = handle_;
  return Read{handle_, generation_};
}

void ReadingHandle::EndRead(bool device_gone) {
  hid::HidHandle close_now = 0;
  {
    std::lock_guard lock(mutex_);
    if (in_read_released_) {
      // While the cancel is still under way, Release closes the handle once it returns.
      if (!cancel_under_way_) close_now = in_read_;
    } else if (device_gone) {
      // Only a read that was not let go marks the device gone, so a cancelled read's failure
      // counts for nothing.
      device_gone_ = true;
    }
    in_read_ = 0;
    in_read_released_ = false;
  }
  hid::HidClose(close_now);
}

bool ReadingHandle::IsCurrent(Generation generation) const {
  std::lock_guard lock(mutex_);
  return generation == generation_;
}

}  // namespace pyrola
