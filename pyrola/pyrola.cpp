#include "pyrola/pyrola.hpp"

#include <algorithm>
#include <span>

#include "hid/hid.hpp"
#include "protocol/board.hpp"
#include "pyrola/temperature_text.hpp"
#include "pyrola/window.hpp"

namespace pyrola {
namespace {

constexpr int kPresencePeriodMs = 400;
constexpr int kReaderPauseMs = 100;

std::int32_t BoardPresent() {
  return hid::HidDevicePresent(board::BOARD_PRODUCT_ID, board::BOARD_VENDOR_ID, hid::kAnyVersion);
}

hid::HidHandle OpenBoard() {
  return hid::HidOpenDevice(board::BOARD_PRODUCT_ID, board::BOARD_VENDOR_ID, hid::kAnyVersion);
}

}  // namespace

int Pyrola::Run() {
  hid::HidOpenLibraries();
  BuildWindow(toolkit_);
  CheckPresence();
  toolkit_.HideWindow(kWindow, false);
  toolkit_.AddWindowTimer(kWindow, kPresenceTimer, kPresencePeriodMs);
  toolkit_.CreateThread([this](int parameter) { ReaderThread(parameter); }, 0);

  while (HandleEvent(toolkit_.WaitWindowEvent())) {
  }

  toolkit_.Shutdown();
  hid::HidCloseLibraries();
  return 0;
}

bool Pyrola::HandleEvent(const gadgets::Event& event) {
  switch (event.type) {
    case gadgets::EventType::kCloseWindow:
      return false;
    case gadgets::EventType::kTimer:
      if (event.number == kPresenceTimer) CheckPresence();
      return true;
    case gadgets::EventType::kGadget:
      if (event.number >= LedBox(1) && event.number <= LedBox(6)) WriteLeds();
      return true;
  }
  return true;
}

void Pyrola::CheckPresence() {
  const int present = BoardPresent();
  if (present == last_presence_) {
    if (present == 0) return;
    if (writing_gone_ || reading_.DeviceGone()) {
      // A handle's device is gone while a board is still there (another one, or this one plugged
      // in again): as if the board had been absent for a tick, so that the board now present is
      // opened afresh and nothing of the gone one is shown as live.
      LetGoOfBoard();
      TakeUpBoard();
    } else if (writing_handle_ == 0 && !reading_.HasHandle()) {
      // Every open was refused: try again, for a board plugged in beside it or for this one
      // once it lets itself be opened.
      OpenHandles();
    }
    return;
  }
  last_presence_ = present;
  if (present == 1) {
    CloseHandles();
    TakeUpBoard();
  } else {
    LetGoOfBoard();
  }
}

void Pyrola::CloseHandles() {
  reading_.Release();
  hid::HidClose(writing_handle_);
  writing_handle_ = 0;
  writing_gone_ = false;
}

void Pyrola::OpenHandles() {
  writing_handle_ = OpenBoard();
  reading_.Adopt(OpenBoard());
  if (writing_handle_ == 0 && !reading_.HasHandle()) refusals_.Check();
}

void Pyrola::TakeUpBoard() {
  OpenHandles();
  toolkit_.SetGadgetText(kStatusText, kDiscovered);
}

void Pyrola::LetGoOfBoard() {
  CloseHandles();
  toolkit_.SetGadgetText(kStatusText, kNoDevice);
  toolkit_.SetGadgetText(kTemperatureField, kOff);
}

void Pyrola::WriteLeds() {
  board::LedStates on{};
  for (int k = 6; k >= 1; --k) on[k - 1] = toolkit_.GetGadgetState(LedBox(k)) == 1;

  if (writing_handle_ != 0) {
    auto report = board::LedReport(board::LedBits(on));
    const std::int32_t written =
        hid::HidWrite(writing_handle_, report.data(), static_cast<std::int32_t>(report.size()));
    if (written == 0 && hid::HidDeviceAttached(writing_handle_) == 0) writing_gone_ = true;
  } else {
    toolkit_.MessageRequester(kTitle, kNoDevice, gadgets::kMessageError);
  }
}

void Pyrola::ReaderThread(int /*parameter*/) {
  for (;;) {
    reading_.WaitForHandle();
    ReaderPass();
    gadgets::Toolkit::Delay(kReaderPauseMs);
  }
}

void Pyrola::ReaderPass() {
  const auto read = reading_.BeginRead();
  if (!read) return;
  const std::int32_t count =
      hid::HidRead(read->handle, report_.data(), static_cast<std::int32_t>(report_.size()));
  // Asked before EndRead, which may close the handle.
  reading_.EndRead(count == 0 && hid::HidDeviceAttached(read->handle) == 0);
  // A failed read leaves the previous report in the buffer, and it is acted on again. Only the
  // bytes a read delivered count: a report too short for its kind decodes as nothing, rather
  // than over what an earlier report left in the buffer.
  if (count > 0) {
    report_generation_ = read->generation;
    report_length_ = std::min(static_cast<std::size_t>(count), report_.size());
  }

  const auto data = std::span<const std::uint8_t>(report_)
                        .first(report_length_)
                        .subspan(std::min<std::size_t>(report_length_, 1));
  if (const auto raw = board::DecodeTemperature(data)) {
    if (const auto text = TemperatureText(board::ToCelsius(raw->AsSigned()))) {
      ShowReadText(report_generation_, kTemperatureField, text->c_str());
    }
  } else if (const auto buttons = board::DecodeButtons(data)) {
    for (int k = 1; k <= 6; ++k) {
      ShowReadText(report_generation_, ButtonStateText(k), (*buttons)[k - 1] ? kUp : kDown);
    }
  }
}

void Pyrola::ShowReadText(ReadingHandle::Generation generation, int gadget, const char* text) {
  toolkit_.CallOnUiThread([&] {
    if (reading_.IsCurrent(generation)) toolkit_.SetGadgetText(gadget, text);
  });
}

}  // namespace pyrola
