// Pyrola: the presence check, the event loop, the reader thread and the LED writer around one
// window of numbered gadgets. The threads share only the reading handle and the window's texts,
// under the rules stated in reading_handle.hpp.
#pragma once

#include <array>
#include <cstdint>

#include "boards/refusal_notes.hpp"
#include "hid/hid.hpp"
#include "platform/gadgets/gadgets.hpp"
#include "pyrola/reading_handle.hpp"

namespace pyrola {

class Pyrola {
 public:
  explicit Pyrola(gadgets::Toolkit& toolkit) : toolkit_(toolkit) {}
  Pyrola(const Pyrola&) = delete;
  Pyrola& operator=(const Pyrola&) = delete;

  // Start-up, event loop and shut-down; gives the process's exit code. The reader thread is left
  // running: the caller ends the process without destroying what the thread may still use.
  int Run();

  // UI thread: acts on one event of the loop; false for the close event, which ends the loop.
  bool HandleEvent(const gadgets::Event& event);
  // UI thread: asks for the board and, when its presence changed, swaps the handles and texts.
  // A handle whose device is gone counts as a change, and a present board without any open
  // handle is opened again.
  void CheckPresence();
  // UI thread: sends the six boxes' states to the board, or says there is no board.
  void WriteLeds();
  // The reader thread's body, without end: waits for a reading handle, makes a pass, pauses
  // 100 ms.
  [[noreturn]] void ReaderThread(int parameter);
  // Reader thread: one read (when there is a reading handle) and the texts it gives.
  void ReaderPass();

 private:
  // UI thread: the steps of the presence check.
  void CloseHandles();
  void OpenHandles();
  void TakeUpBoard();   // opens both handles, "Discovered device"
  void LetGoOfBoard();  // closes both handles, "No HID device" and "OFF"

  // Reader thread: shows a text of a read of `generation`, unless that generation has passed.
  void ShowReadText(ReadingHandle::Generation generation, int gadget, const char* text);

  gadgets::Toolkit& toolkit_;

  // UI thread only.
  int last_presence_ = 0;
  hid::HidHandle writing_handle_ = 0;
  bool writing_gone_ = false;  // a write failed because the writing handle's device is gone
  boards::RefusalNotes refusals_{"pyrola"};  // says on standard error why a board cannot be opened

  ReadingHandle reading_;

  // Reader thread only: the last report read, kept from pass to pass, with its length and its
  // read's generation.
  std::array<std::uint8_t, 4> report_{};
  std::size_t report_length_ = 0;
  ReadingHandle::Generation report_generation_ = 0;
};

}  // namespace pyrola
