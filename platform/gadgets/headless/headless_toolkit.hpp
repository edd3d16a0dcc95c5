// A toolkit without a display, for unit tests of programs built on the gadget toolkit.
//
// Windows, gadgets, fonts and timers are records in memory that a test reads back. Nothing happens
// by itself: a test scripts the events (a click, a timer tick, a close request), and
// WaitWindowEvent() hands them out in order. When nothing is queued, WaitWindowEvent() waits up to
// the idle wait (none by default) for an event or a handed-over call from another thread, and
// when that runs out it returns a close event for the window opened last: a program's event loop
// therefore always ends once its script is used up. Message boxes are recorded and answered at
// once, as if OK were clicked.
//
// Threads follow the same rules as every other backend: the thread that makes the toolkit is the
// UI thread; SetGadgetText() and CallOnUiThread() from another thread wait until the UI thread
// has carried them out (in WaitWindowEvent(), ServeUntil() or a message box), and are dropped
// after Shutdown(). The scripting calls may come from any thread too and are carried out the same
// way. Everything else, including the queries, belongs to the UI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gadgets/call_tracker.hpp"
#include "platform/gadgets/gadgets.hpp"
#include "platform/ui/ui_invoker.hpp"

namespace gadgets {

enum class GadgetKind { kText, kString, kFrame, kCheckBox };

class HeadlessToolkit final : public Toolkit {
 public:
  struct Window {
    int x = 0;
    int y = 0;
    int inner_width = 0;
    int inner_height = 0;
    std::string title;
    unsigned flags = 0;
    bool hidden = false;
    bool sticky = false;
    std::vector<std::string> icon_rows;  // empty when the window has no icon
    std::array<std::uint32_t, 16> icon_palette{};
  };
  struct Gadget {
    GadgetKind kind = GadgetKind::kText;
    int window = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string text;
    unsigned flags = 0;
    std::optional<std::uint32_t> front_colour;
    std::intptr_t font = 0;  // 0: the default GUI font
    int state = 0;           // check boxes: 1 checked
  };
  struct Font {
    std::string face;
    int points = 0;
    unsigned flags = 0;
    int pixel_height = 0;
    std::intptr_t handle = 0;
  };
  struct Message {
    std::string title;
    std::string text;
    unsigned flags = 0;
  };

  // `dpi` is the display's vertical resolution, which sets the fonts' pixel heights.
  explicit HeadlessToolkit(int dpi = 96);
  ~HeadlessToolkit() override;

  // Toolkit.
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

  // Scripting, from any thread. Each gives false when there is nothing to act on (no such
  // gadget or timer, a gadget that raises no events, or a toolkit that is shut down).
  // A click on a check box flips its mark and then queues its gadget event; a click on a string
  // gadget queues its gadget event (as a focus change does); labels and frames raise none.
  bool Click(int gadget);
  bool TickTimer(int window, int timer);
  bool RequestClose(int window);

  // How long WaitWindowEvent() waits, when nothing is queued, before it gives up with a close
  // event.
  void SetIdleWait(std::chrono::milliseconds wait) { idle_wait_ = wait; }
  // Serves handed-over calls until `done` holds (true) or `limit` has passed (false).
  bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Queries for tests; a null pointer when there is no such object.
  const Window* FindWindow(int window) const;
  const Gadget* FindGadget(int gadget) const;
  const Font* FindFont(int font) const;
  // The period of a window's timer, 0 when there is none.
  int TimerPeriod(int window, int timer) const;
  // Gadget numbers of the window's gadgets that take the keyboard focus, in Tab order.
  std::vector<int> TabOrder(int window) const;
  // Every text change carried out, in order, as (gadget, text).
  const std::vector<std::pair<int, std::string>>& text_changes() const { return text_changes_; }
  const std::vector<Message>& messages() const { return messages_; }
  bool shut_down() const { return invoker_.IsShutDown(); }

 private:
  std::intptr_t AddGadget(int gadget, GadgetKind kind, int x, int y, int width, int height,
                          const std::string& text, unsigned flags);
  Gadget* MutableGadget(int gadget);
  // Waits until woken or until `deadline`; false on the deadline.
  bool WaitForWake(std::chrono::steady_clock::time_point deadline);

  const int dpi_;
  std::chrono::milliseconds idle_wait_{0};

  std::map<int, Window> windows_;
  std::map<int, Gadget> gadgets_;
  std::vector<int> creation_order_;  // gadget numbers, oldest first
  std::map<int, Font> fonts_;
  std::map<std::pair<int, int>, int> timers_;  // (window, timer) -> period
  std::vector<std::string> icon_rows_;         // the icon of windows opened from now on
  std::array<std::uint32_t, 16> icon_palette_{};
  int current_window_ = -1;  // where new gadgets go; -1 before the first window
  std::intptr_t next_handle_ = 1;
  std::deque<Event> events_;
  std::vector<std::pair<int, std::string>> text_changes_;
  std::vector<Message> messages_;

  // Wakes the UI thread when another thread hands it a call.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool woken_ = false;

  ui::UiInvoker invoker_;
  CallTracker callers_;
};

}  // namespace gadgets
