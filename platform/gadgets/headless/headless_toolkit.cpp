/*
 * Keeps windows, gadgets, fonts and timers as records in maps, so that a test can script input and
 * read the results back without a display. Scripting calls and SetGadgetText() go through invoker_
 * and either change records or push onto events_. On the UI thread, WaitWindowEvent() and
 * ServeUntil() run those handed-over calls and sleep on wake_ in between, woken by the callback
 * the constructor gives invoker_. OpenWindow() sets current_window_, which every gadget
 * constructor attaches to, so gadgets must come after their window. One counter, next_handle_,
 * hands out handles to fonts, windows and gadgets alike.
 */
#include "platform/gadgets/headless/headless_toolkit.hpp"

#include <algorithm>

#include "platform/gadgets/metrics.hpp"

namespace gadgets {

// The flag is set under the mutex before notifying. A wake that comes while the UI thread is not
// yet waiting is therefore kept, and the next WaitForWake() consumes it instead of missing it.
HeadlessToolkit::HeadlessToolkit(int dpi)
    : dpi_(dpi), invoker_([this] {
        {
          std::lock_guard lock(wake_mutex_);
          woken_ = true;
        }
        wake_.notify_all();
      }) {}

// Shutdown() stops the invoker first. WaitUntilIdle() then waits out callers still inside
// SetGadgetText() or CallOnUiThread() before the members they touch are destroyed.
HeadlessToolkit::~HeadlessToolkit() {
  Shutdown();
  callers_.WaitUntilIdle();
}

std::intptr_t HeadlessToolkit::LoadFont(int font, const std::string& face, int points,
                                        unsigned flags) {
  // The old record goes even when the new request is refused, so after a failed reload
  // FontID(font) gives 0.
  fonts_.erase(font);
  if (face.empty() || points <= 0) return 0;
  const std::intptr_t handle = next_handle_++;
  // The pixel height follows CharacterHeight(). For example, 11 points at 96 dpi is 11 × 96 / 72 =
  // 14.67, which is stored as 15.
  fonts_[font] = Font{face, points, flags, CharacterHeight(points, dpi_), handle};
  return handle;
}

std::intptr_t HeadlessToolkit::FontID(int font) {
  const Font* record = FindFont(font);
  return record ? record->handle : 0;
}

void HeadlessToolkit::SetWindowIcon(const Icon& icon) {
  // Cleared first, so an invalid icon leaves windows opened later without one; windows already
  // open keep the copy they took.
  icon_rows_.clear();
  if (!IsValidIcon(icon)) return;
  icon_rows_.assign(icon.rows.begin(), icon.rows.end());
  icon_palette_ = icon.palette;
}

std::intptr_t HeadlessToolkit::OpenWindow(int window, int x, int y, int inner_width,
                                          int inner_height, const std::string& title,
                                          unsigned flags) {
  // Only negative sizes are refused, and a refusal leaves any window already under this number
  // untouched; a zero width or height is accepted.
  if (inner_width < 0 || inner_height < 0) return 0;
  // A window opened again under its number replaces the old one and everything in it.
  std::erase_if(gadgets_, [&](const auto& entry) { return entry.second.window == window; });
  // Drops the numbers whose gadgets were just erased, so that TabOrder()'s gadgets_.at() never
  // meets a missing number.
  std::erase_if(creation_order_, [&](int gadget) { return !gadgets_.contains(gadget); });
  // Timers are keyed by (window, timer), so every timer of the reopened number goes.
  std::erase_if(timers_, [&](const auto& entry) { return entry.first.first == window; });
  // A fresh Window{} also resets sticky, which HideWindow() and StickyWindow() may have changed on
  // the old one.
  Window& record = windows_[window] = Window{};
  record.x = x;
  record.y = y;
  record.inner_width = inner_width;
  record.inner_height = inner_height;
  record.title = title;
  record.flags = flags;
  record.hidden = (flags & kWindowInvisible) != 0;
  record.icon_rows = icon_rows_;
  record.icon_palette = icon_palette_;
  // Gadgets added from now on belong to this window.
  current_window_ = window;
  // Each window, gadget and font draws from the same counter, so handles are distinct and never 0.
  // For example, a font loaded first gets 1, the window opened next 2, and its first gadget 3.
  return next_handle_++;
}

void HeadlessToolkit::StickyWindow(int window, bool on) {
  if (auto it = windows_.find(window); it != windows_.end()) it->second.sticky = on;
}

void HeadlessToolkit::HideWindow(int window, bool hide) {
  if (auto it = windows_.find(window); it != windows_.end()) it->second.hidden = hide;
}

std::intptr_t HeadlessToolkit::AddGadget(int gadget, GadgetKind kind, int x, int y, int width,
                                         int height, const std::string& text, unsigned flags) {
  // Without an open current window (before the first OpenWindow() or after Shutdown()), nothing is
  // recorded and 0 is returned.
  if (!windows_.contains(current_window_)) return 0;
  Gadget record;
  record.kind = kind;
  record.window = current_window_;
  record.x = x;
  record.y = y;
  record.width = width;
  record.height = height;
  record.text = text;
  record.flags = flags;
  gadgets_.insert_or_assign(gadget, std::move(record));
  // Reusing a number replaces its record and moves it to the end of the creation order. For
  // example, order {1, 2, 3} with gadget 1 added again becomes {2, 3, 1}, so gadget 1 is last in
  // TabOrder().
  std::erase(creation_order_, gadget);
  creation_order_.push_back(gadget);
  return next_handle_++;
}

std::intptr_t HeadlessToolkit::TextGadget(int gadget, int x, int y, int width, int height,
                                          const std::string& text, unsigned flags) {
  return AddGadget(gadget, GadgetKind::kText, x, y, width, height, text, flags);
}

std::intptr_t HeadlessToolkit::StringGadget(int gadget, int x, int y, int width, int height,
                                            const std::string& text, unsigned flags) {
  return AddGadget(gadget, GadgetKind::kString, x, y, width, height, text, flags);
}

std::intptr_t HeadlessToolkit::FrameGadget(int gadget, int x, int y, int width, int height,
                                           const std::string& text) {
  return AddGadget(gadget, GadgetKind::kFrame, x, y, width, height, text, 0);
}

std::intptr_t HeadlessToolkit::CheckBoxGadget(int gadget, int x, int y, int width, int height,
                                              const std::string& text) {
  return AddGadget(gadget, GadgetKind::kCheckBox, x, y, width, height, text, 0);
}

void HeadlessToolkit::SetGadgetFont(int gadget, std::intptr_t font) {
  Gadget* record = MutableGadget(gadget);
  if (!record) return;
  // A font is accepted only when it is 0 (the default) or the handle of a font currently in
  // fonts_; any other value leaves the gadget's font unchanged.
  const bool known = std::any_of(fonts_.begin(), fonts_.end(),
                                 [&](const auto& entry) { return entry.second.handle == font; });
  if (font == 0 || known) record->font = font;
}

void HeadlessToolkit::SetGadgetColor(int gadget, int attribute, std::uint32_t colour) {
  Gadget* record = MutableGadget(gadget);
  // Only the front colour is kept; other attributes are ignored.
  if (record && attribute == kFrontColor) record->front_colour = colour;
}

void HeadlessToolkit::SetGadgetText(int gadget, const char* text) {
  // A null text counts as empty, and the text is copied before the hand-over, so the lambda reads
  // its own string rather than the caller's pointer.
  const std::string value = text ? text : "";
  // Counts this call among those the destructor waits out.
  CallTracker::Scope scope(callers_);
  invoker_.Invoke([&] {
    // A change is recorded in text_changes_ only when the gadget exists at the moment the call
    // runs.
    if (Gadget* record = MutableGadget(gadget)) {
      record->text = value;
      text_changes_.emplace_back(gadget, value);
    }
  });
}

std::string HeadlessToolkit::GetGadgetText(int gadget) {
  const Gadget* record = FindGadget(gadget);
  return record ? record->text : std::string();
}

int HeadlessToolkit::GetGadgetState(int gadget) {
  const Gadget* record = FindGadget(gadget);
  return record ? record->state : 0;
}

void HeadlessToolkit::AddWindowTimer(int window, int timer, int period_ms) {
  // Recorded only for an open window; adding the same (window, timer) again replaces its period.
  // Nothing ticks by itself: TickTimer() raises the events.
  if (windows_.contains(window)) timers_[{window, timer}] = period_ms;
}

bool HeadlessToolkit::WaitForWake(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(wake_mutex_);
  // With the predicate, the wait fails only when woken_ is still false at the deadline. Clearing
  // it afterwards makes each wake count once.
  if (!wake_.wait_until(lock, deadline, [&] { return woken_; })) return false;
  woken_ = false;
  return true;
}

Event HeadlessToolkit::WaitWindowEvent() {
  // The deadline is fixed once per call, so wakes that bring no event do not extend it. With the
  // default idle wait of 0, an empty queue gives a close event right after the pending calls have
  // run.
  const auto deadline = std::chrono::steady_clock::now() + idle_wait_;
  for (;;) {
    invoker_.RunPending();
    if (!events_.empty()) {
      const Event event = events_.front();
      events_.pop_front();
      return event;
    }
    // After Shutdown(), current_window_ is -1, so the close event names no window.
    if (shut_down() || !WaitForWake(deadline))
      return Event{EventType::kCloseWindow, current_window_};
  }
}

int HeadlessToolkit::MessageRequester(const std::string& title, const std::string& text,
                                      unsigned flags) {
  messages_.push_back(Message{title, text, flags});
  // The box is modal, but what other threads hand over is still served while it is open.
  invoker_.RunPending();
  // Every box is answered as if OK were clicked.
  return 1;
}

bool HeadlessToolkit::CallOnUiThread(const std::function<void()>& call) {
  CallTracker::Scope scope(callers_);
  return invoker_.Invoke(call);
}

void HeadlessToolkit::Shutdown() {
  invoker_.Shutdown();
  windows_.clear();
  gadgets_.clear();
  creation_order_.clear();
  fonts_.clear();
  timers_.clear();
  events_.clear();
  // With -1, AddGadget() refuses new gadgets until a window is opened again.
  current_window_ = -1;
}

bool HeadlessToolkit::Click(int gadget) {
  bool clicked = false;
  CallOnUiThread([&] {
    Gadget* record = MutableGadget(gadget);
    // Gadgets of a hidden window ignore clicks. A check box's state alternates between 0 and 1.
    if (!record || windows_.at(record->window).hidden) return;
    if (record->kind == GadgetKind::kCheckBox) {
      record->state = record->state ? 0 : 1;
    } else if (record->kind != GadgetKind::kString) {
      return;
    }
    // The event's number is the gadget number, as the Win32 backend uses the control ID.
    events_.push_back(Event{EventType::kGadget, record->window, gadget});
    clicked = true;
  });
  // Stays false when the call does not run or finds nothing to act on.
  return clicked;
}

bool HeadlessToolkit::TickTimer(int window, int timer) {
  bool ticked = false;
  CallOnUiThread([&] {
    // Only timers added through AddWindowTimer() can tick.
    if (!timers_.contains({window, timer})) return;
    // Like a system timer, a tick that is still waiting to be taken absorbs the next one.
    const Event tick{EventType::kTimer, window, timer};
    const bool waiting = std::any_of(events_.begin(), events_.end(), [&](const Event& event) {
      return event.type == tick.type && event.window == window && event.number == timer;
    });
    if (!waiting) events_.push_back(tick);
    // Reported as ticked even when the tick was absorbed into one already queued.
    ticked = true;
  });
  return ticked;
}

bool HeadlessToolkit::RequestClose(int window) {
  bool requested = false;
  CallOnUiThread([&] {
    if (!windows_.contains(window)) return;
    // The window stays open; the program decides what a close request means.
    events_.push_back(Event{EventType::kCloseWindow, window, 0});
    requested = true;
  });
  return requested;
}

bool HeadlessToolkit::ServeUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    invoker_.RunPending();
    if (done()) return true;
    // At the deadline, done() is asked once more, so a condition met by the last calls run still
    // counts.
    if (!WaitForWake(deadline)) return done();
  }
}

const HeadlessToolkit::Window* HeadlessToolkit::FindWindow(int window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : &it->second;
}

const HeadlessToolkit::Gadget* HeadlessToolkit::FindGadget(int gadget) const {
  auto it = gadgets_.find(gadget);
  return it == gadgets_.end() ? nullptr : &it->second;
}

HeadlessToolkit::Gadget* HeadlessToolkit::MutableGadget(int gadget) {
  auto it = gadgets_.find(gadget);
  return it == gadgets_.end() ? nullptr : &it->second;
}

const HeadlessToolkit::Font* HeadlessToolkit::FindFont(int font) const {
  auto it = fonts_.find(font);
  return it == fonts_.end() ? nullptr : &it->second;
}

int HeadlessToolkit::TimerPeriod(int window, int timer) const {
  auto it = timers_.find({window, timer});
  return it == timers_.end() ? 0 : it->second;
}

// Only string gadgets and check boxes take the focus, in creation order. This matches the Win32
// backend, where only those controls get WS_TABSTOP.
std::vector<int> HeadlessToolkit::TabOrder(int window) const {
  std::vector<int> order;
  for (int gadget : creation_order_) {
    const Gadget& record = gadgets_.at(gadget);
    if (record.window == window &&
        (record.kind == GadgetKind::kString || record.kind == GadgetKind::kCheckBox)) {
      order.push_back(gadget);
    }
  }
  return order;
}

}  // namespace gadgets
