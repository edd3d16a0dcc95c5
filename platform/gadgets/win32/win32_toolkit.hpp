// The gadget toolkit over plain Win32 (user32 and gdi32, the ANSI calls).
//
// Windows and gadgets are system windows and controls; a gadget's number is its control
// identifier. Window messages become events in one queue that WaitWindowEvent() empties, pumping
// the thread's message queue while it waits. Calls handed over from other threads go through a
// UiInvoker woken by a ui::win32::WakeWindow of the toolkit's own, so every message loop on the UI
// thread serves them, the system's modal loops included. The wake window lives as long as the
// toolkit.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/gadgets/call_tracker.hpp"
#include "platform/gadgets/gadgets.hpp"
#include "platform/ui/ui_invoker.hpp"
#include "platform/ui/win32/wake_window.hpp"

struct HICON__;
struct HWND__;
struct tagMSG;

namespace gadgets::win32 {

using Hwnd = HWND__*;

class Win32Toolkit final : public Toolkit {
 public:
  Win32Toolkit();
  ~Win32Toolkit() override;

  std::intptr_t LoadFont(int font, const std::string& face, int points, unsigned flags) override;
  std::intptr_t FontID(int font) override;
  void SetWindowIcon(const Icon& icon) override;
  std::intptr_t OpenWindow(int window, int x, int y, int inner_width, int inner_height,
                           const std::string& title, unsigned flags) override;
  void StickyWindow(int window, bool on) override;
  void HideWindow(int window, bool hide) override;
  std::intptr_t TextGadget(int gadget, int x, int y, int width, int height, const std::string& text,
                           unsigned flags) override;
  std::intptr_t StringGadget(int gadget, int x, int y, int width, int height,
                             const std::string& text, unsigned flags) override;
  std::intptr_t FrameGadget(int gadget, int x, int y, int width, int height,
                            const std::string& text) override;
  std::intptr_t CheckBoxGadget(int gadget, int x, int y, int width, int height,
                               const std::string& text) override;
  void SetGadgetFont(int gadget, std::intptr_t font) override;
  void SetGadgetColor(int gadget, int attribute, std::uint32_t colour) override;
  void SetGadgetText(int gadget, const char* text) override;
  std::string GetGadgetText(int gadget) override;
  int GetGadgetState(int gadget) override;
  void AddWindowTimer(int window, int timer, int period_ms) override;
  Event WaitWindowEvent() override;
  int MessageRequester(const std::string& title, const std::string& text, unsigned flags) override;
  bool CallOnUiThread(const std::function<void()>& call) override;
  void Shutdown() override;

  // The system windows behind a window and a gadget, for tests; null when there is none.
  Hwnd WindowHandle(int window) const;
  Hwnd GadgetHandle(int gadget) const;
  // The message-only window that wakes the UI thread, for tests.
  Hwnd WakeHandle() const { return wake_.Handle(); }

 private:
  enum class Kind { kText, kString, kFrame, kCheckBox };
  struct Gadget {
    Kind kind;
    Hwnd handle;
    int window;
    std::optional<std::uint32_t> front_colour;
  };

  // The window procedures, which reach the toolkit through their window's user data.
  struct Procedures;

  // Answers a message of one of the toolkit's windows; false leaves it to the system.
  bool Handle(Hwnd window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam,
              std::intptr_t& result);
  // The text colours of a coloured gadget when its control asks; false leaves it to the system.
  bool AnswerColours(unsigned message, std::uintptr_t dc, Hwnd control, std::intptr_t& brush);
  std::intptr_t AddGadget(int gadget, Kind kind, const char* control_class, unsigned style,
                          unsigned extended_style, int x, int y, int width, int height,
                          const std::string& text);
  void RemoveGadget(int gadget);
  void CloseWindow(int window);
  int WindowNumber(Hwnd window) const;
  const Gadget* GadgetOf(Hwnd control) const;
  void Raise(const Event& event);
  // Tab and Shift+Tab move the focus within a toolkit window; true when `message` was one.
  bool MoveFocusOnTab(const tagMSG& message);

  const std::string window_class_;
  bool window_class_registered_ = false;  // until Shutdown()
  HICON__* resource_icon_ = nullptr;      // the program's icon 1, when it has one
  HICON__* icon_ = nullptr;               // made from SetWindowIcon() when it has none
  std::vector<HICON__*> made_icons_;      // every icon made, in use until the windows go
  int dpi_ = 96;

  std::map<int, Hwnd> windows_;
  std::map<int, Gadget> gadgets_;
  std::vector<int> creation_order_;  // gadget numbers, oldest first: the Tab order
  std::map<int, std::intptr_t> fonts_;
  std::vector<std::intptr_t> replaced_fonts_;  // may still be in use until the windows go
  std::deque<Event> events_;
  std::map<Hwnd, Hwnd> last_focus_;  // by window: the control that had the focus when it was left
  int current_window_ = -1;

  ui::win32::WakeWindow wake_;
  ui::UiInvoker invoker_;
  CallTracker callers_;
};

}  // namespace gadgets::win32
