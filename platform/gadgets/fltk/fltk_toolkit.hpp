// The gadget toolkit over FLTK 1.3 on X11.
//
// Gadgets are FLTK widgets, children of their window in creation order (which is also the Tab
// order). Events from callbacks and timers go into one queue that WaitWindowEvent() empties.
// Calls handed over from other threads go through a UiInvoker whose wake is Fl::awake() without
// a callback or data, so a wake that arrives after Shutdown(), or after the toolkit is gone, only
// makes the UI thread's next Fl::wait() return. One wake at a time is outstanding: the UI thread
// clears the flag before it serves the queue, so no handed-over call is left unserved.
//
// All FLTK toolkits of a process share FLTK's display connection, fonts and lock, and live on one
// UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gadgets/call_tracker.hpp"
#include "platform/gadgets/fltk/x11.hpp"
#include "platform/gadgets/gadgets.hpp"
#include "platform/ui/ui_invoker.hpp"

class Fl_RGB_Image;
class Fl_Widget;

namespace gadgets::fltk {

class GadgetWindow;

class FltkToolkit final : public Toolkit {
 public:
  FltkToolkit();
  ~FltkToolkit() override;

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

  // The widgets behind a window and a gadget, for tests; null when there is none.
  GadgetWindow* WindowWidget(int window) const;
  Fl_Widget* GadgetWidget(int gadget) const;

 private:
  enum class Kind { kText, kField, kInput, kFrame, kCheckBox };
  struct Gadget {
    Kind kind;
    Fl_Widget* widget;  // owned by its window
    std::string text;   // Latin-1
  };
  struct Font {
    int face;  // FLTK font index
    int size;  // pixels
    std::intptr_t handle;
  };
  struct Timer {
    FltkToolkit* toolkit;
    int window;
    int number;
    double seconds;
  };
  struct WindowRecord {
    std::unique_ptr<GadgetWindow> widget;
    unsigned flags = 0;  // as opened
    bool sticky = false;
  };

  static void OnTimer(void* timer);
  // The window new gadgets go into, null when there is none.
  GadgetWindow* TargetWindow() const;
  std::intptr_t AddGadget(int gadget, Kind kind, Fl_Widget* widget, const std::string& text);
  void RemoveGadget(int gadget);
  void CloseWindow(int window);
  void Show(WindowRecord& window);
  void ApplyText(Gadget& gadget, const std::string& latin1);
  void RaiseTimer(int window, int timer);
  // Clears the wake flag, then runs what other threads have handed over.
  void ServeHandedOverCalls();
  bool AnyWindowKeptAbove() const;

  const bool display_;
  int dpi_ = 96;
  int default_face_ = 0;
  int default_size_ = 11;
  std::optional<ui::x11::FrameExtents> frame_extents_;

  std::map<int, WindowRecord> windows_;
  std::map<int, Gadget> gadgets_;
  std::map<int, Font> fonts_;
  std::map<std::pair<int, int>, std::unique_ptr<Timer>> timers_;  // by (window, timer)
  std::deque<Event> events_;
  int current_window_ = -1;
  std::vector<unsigned char> icon_pixels_;
  std::unique_ptr<Fl_RGB_Image> icon_;

  std::atomic<bool> wake_pending_{false};
  ui::UiInvoker invoker_;
  CallTracker callers_;
};

}  // namespace gadgets::fltk
