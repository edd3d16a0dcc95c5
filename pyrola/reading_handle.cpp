#include "pyrola/reading_handle.hpp"

#include "hid/hid.hpp"

namespace pyrola {

void ReadingHandle::Release() {
  hid::HidHandle close_now = 0;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (handle_ == 0) return;
    if (handle_ == in_read_) {
      in_read_released_ = true;
      hid::HidCancel(handle_);
    } else {
      close_now = handle_;
    }
    handle_ = 0;
  }
  hid::HidClose(close_now);
}

void ReadingHandle::Adopt(hid::HidHandle handle) {
  std::lock_guard lock(mutex_);
  handle_ = handle;
}

std::optional<ReadingHandle::Read> ReadingHandle::BeginRead() {
  std::lock_guard lock(mutex_);
  if (handle_ == 0) return std::nullopt;
  in_read_ = handle_;
  return Read{handle_, generation_};
}

void ReadingHandle::EndRead() {
  hid::HidHandle close_now = 0;
  {
    std::lock_guard lock(mutex_);
    if (in_read_released_) close_now = in_read_;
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
