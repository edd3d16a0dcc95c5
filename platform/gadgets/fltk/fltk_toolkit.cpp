/*
 * Drives FLTK windows and their gadgets by number: OpenWindow makes a window the target of the
 * gadget calls that follow, each gadget widget is recorded with its kind and Latin-1 text, and
 * closing a window drops its gadget records and timers. Gadget callbacks, each window's own events
 * and timer ticks queue in events_, which WaitWindowEvent hands out in order while running calls
 * other threads handed over through invoker_. Text crosses the interface as Latin-1 and is
 * converted to UTF-8 for FLTK. Shutdown() stops hand-overs and clears all state; the destructor
 * then waits for callers still inside SetGadgetText or CallOnUiThread.
 */
#include "platform/gadgets/fltk/fltk_toolkit.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <chrono>

#include "platform/gadgets/fltk/latin1.hpp"
#include "platform/gadgets/fltk/widgets.hpp"
#include "platform/gadgets/metrics.hpp"

namespace gadgets::fltk {
namespace {

constexpr double kForever = 1e20;  // Fl::wait() without an argument returns at once when idle
constexpr const char* kDefaultGuiFace = "Liberation Sans";
constexpr int kDefaultGuiPoints = 8;
// AddWindowTimer raises shorter periods to this: a period of 0 or 3 ms ticks every 10 ms.
constexpr int kShortestTimerMs = 10;
// A window manager that never tells the frame it puts around a window costs this once.
constexpr auto kFrameProbeTimeout = std::chrono::milliseconds(500);

// What a window's flags ask of the window manager; never a maximise button.
ui::x11::WindowFunctions FunctionsOf(unsigned flags) {
  return {.title_bar = (flags & kWindowTitleBar) != 0,
          .close = (flags & kWindowSystemMenu) != 0,
          .minimise = (flags & kWindowMinimizeGadget) != 0};
}

// The low byte is red, the next green, the next blue: 0x0000FF is pure red, 0xFF0000 pure blue.
Fl_Color ToFlColor(std::uint32_t colour) {
  return fl_rgb_color(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

// FLTK draws "@..." in labels as a symbol; "@@" is a plain '@'.
std::string EscapeLabel(std::string_view utf8) {
  // "a@b" becomes "a@@b"; only check box labels go through this.
  std::string label;
  for (char c : utf8) {
    label += c;
    if (c == '@') label += '@';
  }
  return label;
}

// FLTK keeps font names for the life of the process, so each face and weight gets one index,
// shared by every toolkit.
int RegisterFace(const std::string& face, bool bold) {
  // The index is the map's size before the insert, so the first name gets FL_FREE_FONT and the
  // next FL_FREE_FONT + 1; a name already present keeps its index and is not set again.
  static std::map<std::string, int> faces;
  // A bold "Liberation Sans" becomes "BLiberation Sans", a regular one " Liberation Sans".
  const std::string name = (bold ? 'B' : ' ') + face;  // FLTK's style prefix, then the family
  auto [it, added] = faces.try_emplace(name, FL_FREE_FONT + static_cast<int>(faces.size()));
  if (added) Fl::set_font(it->second, it->first.c_str());
  return it->second;
}

// Handles start at 1, so 0 is never issued and stays free for "no font": LoadFont returns it on
// failure, FontID for an unknown number, and SetGadgetFont takes it as the default font.
std::intptr_t NextFontHandle() {
  static std::atomic<std::intptr_t> next{1};
  return next++;
}

// The widget's user data carries the gadget number; a widget whose window is not a GadgetWindow
// raises nothing.
void OnGadget(Fl_Widget* widget, void* number) {
  if (auto* window = dynamic_cast<GadgetWindow*>(widget->window())) {
    window->Raise(Event{EventType::kGadget, window->number(),
                        static_cast<int>(reinterpret_cast<std::intptr_t>(number))});
  }
}

}  // namespace

// Only the first hand-over since ServeHandedOverCalls last cleared wake_pending_ calls
// Fl::awake(); later ones find the flag set and rely on that pending wake.
FltkToolkit::FltkToolkit()
    : display_(OpenDisplay()), invoker_([this] {
        if (!wake_pending_.exchange(true)) Fl::awake();
      }) {
  // Makes Fl::awake() work; the UI thread holds FLTK's lock except while it waits for events.
  Fl::lock();
  // Without a display no scheme or face is set up; OpenWindow, LoadFont and MessageRequester then
  // return 0, and WaitWindowEvent returns a close event.
  if (!display_) return;
  Fl::scheme("gtk+");
  dpi_ = VerticalDpi();
  default_face_ = RegisterFace(kDefaultGuiFace, false);
  default_size_ = CharacterHeight(kDefaultGuiPoints, dpi_);
}

// Shutdown() first releases callers waiting on a hand-over; only once each has left its
// CallTracker scope is FLTK's lock, taken in the constructor, released.
FltkToolkit::~FltkToolkit() {
  Shutdown();
  callers_.WaitUntilIdle();
  Fl::unlock();
}

std::intptr_t FltkToolkit::LoadFont(int font, const std::string& face, int points, unsigned flags) {
  // The old entry goes first, so a failed load leaves the number without a font; a reload gets a
  // new handle, and SetGadgetFont no longer finds the old one.
  fonts_.erase(font);
  if (!display_ || face.empty() || points <= 0) return 0;
  const std::intptr_t handle = NextFontHandle();
  fonts_[font] =
      Font{RegisterFace(face, (flags & kFontBold) != 0), CharacterHeight(points, dpi_), handle};
  return handle;
}

std::intptr_t FltkToolkit::FontID(int font) {
  auto it = fonts_.find(font);
  return it == fonts_.end() ? 0 : it->second.handle;
}

void FltkToolkit::SetWindowIcon(const Icon& icon) {
  // The image goes before the buffer it was made over is cleared; an invalid icon leaves none, so
  // later windows get no icon.
  icon_.reset();
  icon_pixels_.clear();
  if (!IsValidIcon(icon)) return;
  for (std::string_view row : icon.rows) {
    for (char pixel : row) {
      const bool transparent = pixel == ' ';
      // '0' to '9' give palette indices 0 to 9 and letters from 'a' on give 10 upwards: 'c' is 12.
      const int index = pixel <= '9' ? pixel - '0' : pixel - 'a' + 10;
      const std::uint32_t colour = transparent ? 0 : icon.palette[index];
      // Each pixel becomes four bytes, red, green, blue and alpha, with alpha 0 for a space and
      // 0xFF otherwise.
      icon_pixels_.insert(icon_pixels_.end(), {static_cast<unsigned char>(colour & 0xFF),
                                               static_cast<unsigned char>((colour >> 8) & 0xFF),
                                               static_cast<unsigned char>((colour >> 16) & 0xFF),
                                               static_cast<unsigned char>(transparent ? 0 : 0xFF)});
    }
  }
  icon_ = std::make_unique<Fl_RGB_Image>(icon_pixels_.data(), Icon::kSize, Icon::kSize, 4);
}

std::intptr_t FltkToolkit::OpenWindow(int window, int x, int y, int inner_width, int inner_height,
                                      const std::string& title, unsigned flags) {
  // A window of the same number is closed before the new one replaces it.
  if (!display_ || invoker_.IsShutDown() || inner_width <= 0 || inner_height <= 0) return 0;
  CloseWindow(window);

  const bool decorated = (flags & kWindowTitleBar) != 0;
  // The frame is probed once, for the first window with a title bar; a failed probe is stored as
  // an empty frame and so is not tried again.
  if (decorated && !frame_extents_) {
    frame_extents_ = ui::x11::ProbeFrameExtents(inner_width, inner_height, FunctionsOf(flags),
                                                kFrameProbeTimeout)
                         .value_or(ui::x11::FrameExtents{});
  }
  const ui::x11::FrameExtents frame = decorated ? *frame_extents_ : ui::x11::FrameExtents{};
  const int frame_width = frame.left + frame.right;
  const int frame_height = frame.top + frame.bottom;
  // x and y place the frame's corner; FLTK places the inner area (static gravity).
  Rect outer{x, y, inner_width + frame_width, inner_height + frame_height};
  if (flags & kWindowScreenCentered) {
    outer = CentreOnScreen(PrimaryScreen(), outer.width, outer.height);
  }

  // No group is current, so the new window is not added into one left open by earlier
  // construction.
  Fl_Group::current(nullptr);
  auto widget = std::make_unique<GadgetWindow>(
      window, outer.x + frame.left, outer.y + frame.top, std::max(1, outer.width - frame_width),
      std::max(1, outer.height - frame_height),
      [this](const Event& event) { events_.push_back(event); });
  widget->copy_label(Latin1ToUtf8(title).c_str());
  widget->color(FL_BACKGROUND_COLOR);  // the button face
  if (!decorated) widget->border(0);
  if (icon_) widget->icon(icon_.get());
  GadgetWindow* opened = widget.get();
  WindowRecord& record = windows_[window] = WindowRecord{std::move(widget), flags};
  // The window just opened is the one that the gadget calls that follow add to.
  current_window_ = window;
  if (!(flags & kWindowInvisible)) Show(record);
  return reinterpret_cast<std::intptr_t>(opened);
}

void FltkToolkit::CloseWindow(int window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // The gadget widgets themselves go with their window below; only their records are dropped here.
  std::erase_if(gadgets_, [&](const auto& entry) {
    return entry.second.widget->window() == it->second.widget.get();
  });
  for (auto timer = timers_.begin(); timer != timers_.end();) {
    if (timer->first.first == window) {
      // The timeout is removed before the Timer it points to is destroyed.
      Fl::remove_timeout(OnTimer, timer->second.get());
      timer = timers_.erase(timer);
    } else {
      ++timer;
    }
  }
  windows_.erase(it);  // deletes the gadgets with their window
  // Gadget calls then find no target window and return 0 until another window is opened.
  if (current_window_ == window) current_window_ = -1;
}

void FltkToolkit::StickyWindow(int window, bool on) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  it->second.sticky = on;
  // A hidden window has no X window yet; showing it applies the state.
  if (it->second.widget->shown()) ui::x11::KeepAbove(fl_xid(it->second.widget.get()), on);
}

void FltkToolkit::HideWindow(int window, bool hide) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  if (hide) {
    it->second.widget->hide();
  } else {
    // Showing goes through Show() so the window functions and keep-above state are told again.
    Show(it->second);
  }
}

void FltkToolkit::Show(WindowRecord& record) {
  GadgetWindow& widget = *record.widget;
  widget.show();
  // FLTK makes a new X window at each show after a hide, and the window manager forgets what it
  // knew of a window that was withdrawn: both are told again.
  ui::x11::SetWindowFunctions(fl_xid(&widget), FunctionsOf(record.flags));
  if (record.sticky) ui::x11::KeepAbove(fl_xid(&widget), true);
}

// Null when the current window was closed or none was opened; each gadget maker checks this before
// AddGadget uses it.
GadgetWindow* FltkToolkit::TargetWindow() const {
  auto it = windows_.find(current_window_);
  return it == windows_.end() ? nullptr : it->second.widget.get();
}

std::intptr_t FltkToolkit::AddGadget(int gadget, Kind kind, Fl_Widget* widget,
                                     const std::string& text) {
  // A gadget of the same number is removed first, whichever window it lies in.
  RemoveGadget(gadget);
  widget->labelfont(default_face_);
  widget->labelsize(default_size_);
  if (auto* input = dynamic_cast<Fl_Input*>(widget)) {
    input->textfont(default_face_);
    input->textsize(default_size_);
  }
  // The callback carries the gadget number for OnGadget.
  widget->callback(OnGadget, reinterpret_cast<void*>(static_cast<std::intptr_t>(gadget)));
  TargetWindow()->add(widget);
  // ApplyText stores the text in the record and sets it on the widget.
  Gadget& record = gadgets_[gadget] = Gadget{kind, widget, {}};
  ApplyText(record, text);
  return reinterpret_cast<std::intptr_t>(widget);
}

void FltkToolkit::RemoveGadget(int gadget) {
  auto it = gadgets_.find(gadget);
  if (it == gadgets_.end()) return;
  Fl_Widget* widget = it->second.widget;
  // The record goes before the widget, so nothing is left pointing at a widget marked for
  // deletion.
  gadgets_.erase(it);
  if (Fl_Group* parent = widget->parent()) {
    parent->remove(widget);
    parent->redraw();
  }
  Fl::delete_widget(widget);  // safely, should this come from the widget's own callback
}

std::intptr_t FltkToolkit::TextGadget(int gadget, int x, int y, int width, int height,
                                      const std::string& text, unsigned flags) {
  if (!TargetWindow()) return 0;
  // Centre wins when both centre and right are set; neither gives left alignment.
  const Fl_Align horizontal = (flags & kTextCenter)  ? FL_ALIGN_CENTER
                              : (flags & kTextRight) ? FL_ALIGN_RIGHT
                                                     : FL_ALIGN_LEFT;
  Fl_Group::current(nullptr);
  auto* label = new TextLabel(x, y, width, height, horizontal);
  return AddGadget(gadget, Kind::kText, label, text);
}

std::intptr_t FltkToolkit::StringGadget(int gadget, int x, int y, int width, int height,
                                        const std::string& text, unsigned flags) {
  if (!TargetWindow()) return 0;
  Fl_Group::current(nullptr);
  if (flags & kStringReadOnly) {
    return AddGadget(gadget, Kind::kField,
                     new ReadOnlyField(x, y, width, height, (flags & kStringCenter) != 0), text);
  }
  auto* input = new Fl_Input(x, y, width, height);
  // The callback, and so a gadget event, comes on each change of the text.
  input->when(FL_WHEN_CHANGED);
  return AddGadget(gadget, Kind::kInput, input, text);
}

std::intptr_t FltkToolkit::FrameGadget(int gadget, int x, int y, int width, int height,
                                       const std::string& text) {
  if (!TargetWindow()) return 0;
  Fl_Group::current(nullptr);
  return AddGadget(gadget, Kind::kFrame, new GroupFrame(x, y, width, height), text);
}

std::intptr_t FltkToolkit::CheckBoxGadget(int gadget, int x, int y, int width, int height,
                                          const std::string& text) {
  if (!TargetWindow()) return 0;
  Fl_Group::current(nullptr);
  auto* box = new Fl_Check_Button(x, y, width, height);
  box->box(FL_FLAT_BOX);
  return AddGadget(gadget, Kind::kCheckBox, box, text);
}

void FltkToolkit::SetGadgetFont(int gadget, std::intptr_t font) {
  auto it = gadgets_.find(gadget);
  if (it == gadgets_.end()) return;
  int face = default_face_;
  int size = default_size_;
  // An unknown nonzero handle leaves the gadget as it was.
  if (font != 0) {
    auto known = std::find_if(fonts_.begin(), fonts_.end(),
                              [&](const auto& entry) { return entry.second.handle == font; });
    if (known == fonts_.end()) return;
    face = known->second.face;
    size = known->second.size;
  }
  Fl_Widget* widget = it->second.widget;
  // An input field takes the font for its text; its label keeps the face and size it had.
  if (auto* input = dynamic_cast<Fl_Input*>(widget)) {
    input->textfont(face);
    input->textsize(size);
  } else {
    widget->labelfont(face);
    widget->labelsize(size);
  }
  widget->redraw();
}

void FltkToolkit::SetGadgetColor(int gadget, int attribute, std::uint32_t colour) {
  auto it = gadgets_.find(gadget);
  // Only the front colour is applied; other attributes are ignored.
  if (it == gadgets_.end() || attribute != kFrontColor) return;
  Fl_Widget* widget = it->second.widget;
  if (auto* input = dynamic_cast<Fl_Input*>(widget)) {
    input->textcolor(ToFlColor(colour));
  } else {
    widget->labelcolor(ToFlColor(colour));
  }
  widget->redraw();
}

void FltkToolkit::ApplyText(Gadget& gadget, const std::string& latin1) {
  // The Latin-1 text is kept so GetGadgetText can return it unchanged for all kinds but input
  // fields.
  gadget.text = latin1;
  const std::string utf8 = Latin1ToUtf8(latin1);
  switch (gadget.kind) {
    case Kind::kInput:
      static_cast<Fl_Input*>(gadget.widget)->value(utf8.c_str());
      break;
    case Kind::kCheckBox:
      gadget.widget->copy_label(EscapeLabel(utf8).c_str());
      break;
    case Kind::kText:
    case Kind::kField:
    case Kind::kFrame:
      gadget.widget->copy_label(utf8.c_str());  // these draw their text as it stands
      break;
  }
  gadget.widget->redraw();
}

void FltkToolkit::SetGadgetText(int gadget, const char* text) {
  // The text is copied before the hand-over, and a null text becomes empty.
  const std::string latin1 = text ? text : "";
  CallTracker::Scope scope(callers_);
  invoker_.Invoke([&] {
    // The gadget is looked up on the UI thread, so one removed before the call runs is skipped.
    if (auto it = gadgets_.find(gadget); it != gadgets_.end()) ApplyText(it->second, latin1);
  });
}

std::string FltkToolkit::GetGadgetText(int gadget) {
  auto it = gadgets_.find(gadget);
  if (it == gadgets_.end()) return {};
  if (it->second.kind == Kind::kInput) {
    // An input field's text may have been edited, so its current value is read and converted back.
    return Utf8ToLatin1(static_cast<Fl_Input*>(it->second.widget)->value());
  }
  return it->second.text;
}

int FltkToolkit::GetGadgetState(int gadget) {
  auto it = gadgets_.find(gadget);
  if (it == gadgets_.end() || it->second.kind != Kind::kCheckBox) return 0;
  // 1 when checked; 0 when unchecked, unknown or not a check box.
  return static_cast<Fl_Check_Button*>(it->second.widget)->value() ? 1 : 0;
}

void FltkToolkit::AddWindowTimer(int window, int timer, int period_ms) {
  if (!windows_.contains(window)) return;
  // A timer is keyed by window and number, so the same number on another window is a separate
  // timer.
  auto& slot = timers_[{window, timer}];
  // A timer re-added under the same key replaces the old one, whose timeout is removed before its
  // Timer is destroyed.
  if (slot) Fl::remove_timeout(OnTimer, slot.get());
  // 250 ms gives 0.25 seconds; 3 ms is raised to 10 and gives 0.01.
  const double seconds = std::max(period_ms, kShortestTimerMs) / 1000.0;
  slot = std::make_unique<Timer>(Timer{this, window, timer, seconds});
  Fl::add_timeout(seconds, OnTimer, slot.get());
}

void FltkToolkit::OnTimer(void* data) {
  auto* timer = static_cast<Timer*>(data);
  // The same Timer is scheduled again, so it keeps ticking until CloseWindow, AddWindowTimer or
  // Shutdown removes it.
  Fl::repeat_timeout(timer->seconds, OnTimer, data);
  timer->toolkit->RaiseTimer(timer->window, timer->number);
}

void FltkToolkit::RaiseTimer(int window, int timer) {
  // Like a system timer, a tick that is still waiting to be taken absorbs the next one, so a
  // loop held up (in a message box, say) finds one tick, not a backlog.
  const bool waiting = std::any_of(events_.begin(), events_.end(), [&](const Event& event) {
    return event.type == EventType::kTimer && event.window == window && event.number == timer;
  });
  // Ticks of other timers or windows are still queued.
  if (!waiting) events_.push_back(Event{EventType::kTimer, window, timer});
}

void FltkToolkit::ServeHandedOverCalls() {
  // The flag is cleared before the pending calls run, so a call handed over while they run wakes
  // the loop again instead of waiting unseen.
  wake_pending_ = false;
  invoker_.RunPending();
}

Event FltkToolkit::WaitWindowEvent() {
  for (;;) {
    // Handed-over calls run before each event is taken, so they are served even while events keep
    // coming.
    ServeHandedOverCalls();
    if (!events_.empty()) {
      const Event event = events_.front();
      events_.pop_front();
      return event;
    }
    // Without a display or after Shutdown() no event can come any more.
    if (!display_ || invoker_.IsShutDown()) return Event{EventType::kCloseWindow, current_window_};
    // FLTK's callbacks during the wait fill events_, and Fl::awake() ends the wait for a
    // hand-over.
    Fl::wait(kForever);
  }
}

bool FltkToolkit::AnyWindowKeptAbove() const {
  return std::any_of(windows_.begin(), windows_.end(), [](const auto& entry) {
    return entry.second.sticky && entry.second.widget->shown();
  });
}

int FltkToolkit::MessageRequester(const std::string& title, const std::string& text,
                                  unsigned flags) {
  // Returns 0 when no box could be shown and 1 once it was closed.
  if (!display_ || invoker_.IsShutDown()) return 0;
  constexpr int kMargin = 12;
  constexpr int kSignSize = 32;
  constexpr int kGap = 12;
  constexpr int kButtonWidth = 75;
  constexpr int kButtonHeight = 23;
  constexpr int kWidestText = 480;
  constexpr int kTitleBarButtons = 120;  // room beside the title for the icon and buttons

  const std::string utf8_text = Latin1ToUtf8(text);
  fl_font(default_face_, default_size_);
  int text_width = 0;
  int text_height = 0;
  // A width of 0 measures each line unwrapped.
  fl_measure(utf8_text.c_str(), text_width, text_height, 0);
  if (text_width > kWidestText) {  // long lines wrap
    text_width = kWidestText;
    // Measured again with the width fixed at 480, so the text wraps; the height is recomputed from
    // zero.
    text_height = 0;
    fl_measure(utf8_text.c_str(), text_width, text_height, 0);
  }
  const bool error = (flags & kMessageError) != 0;
  // With the error sign the text starts at 12 + 32 + 12 = 56; without it, at 12.
  const int text_x = kMargin + (error ? kSignSize + kGap : 0);
  const int content_height = std::max(text_height, error ? kSignSize : 0);
  const std::string caption = Latin1ToUtf8(title);
  // Title bars use a larger, bold face than the message.
  fl_font(FL_HELVETICA_BOLD, default_size_ + 2);
  const int title_width = static_cast<int>(fl_width(caption.c_str())) + kTitleBarButtons;
  // Text of 200 by 16 without the sign gives a width of at least 12 + 200 + 12 = 224 and a height
  // of 12 + 16 + 12 + 23 + 12 = 75.
  const int width =
      std::max({text_x + text_width + kMargin, kButtonWidth + 2 * kMargin, title_width});
  const int height = kMargin + content_height + kGap + kButtonHeight + kMargin;
  const Rect place = CentreOnScreen(PrimaryScreen(), width, height);

  Fl_Group::current(nullptr);
  Fl_Double_Window box(place.x, place.y, width, height);
  box.copy_label(caption.c_str());
  if (icon_) box.icon(icon_.get());
  if (error) new ErrorSign(kMargin, kMargin, kSignSize);
  // The text is centred against the sign: text 16 high beside the 32-high sign starts at 12 + 8 =
  // 20.
  auto* message = new TextLabel(text_x, kMargin + (content_height - text_height) / 2, text_width,
                                text_height, FL_ALIGN_LEFT);
  message->copy_label(utf8_text.c_str());
  message->labelfont(default_face_);
  message->labelsize(default_size_);
  auto* ok = new Fl_Button((width - kButtonWidth) / 2, height - kMargin - kButtonHeight,
                           kButtonWidth, kButtonHeight, "OK");
  ok->labelfont(default_face_);
  ok->labelsize(default_size_);
  ok->shortcut(FL_Enter);
  // Hiding the box ends the loop below.
  ok->callback([](Fl_Widget* button, void*) { button->window()->hide(); });
  box.end();
  // Minimum and maximum are the same, so the box cannot be resized.
  box.size_range(width, height, width, height);
  box.set_modal();
  box.show();
  ui::x11::SetWindowFunctions(fl_xid(&box), {.title_bar = true, .close = true});
  ok->take_focus();
  // A box of its own would go under a window kept above the others.
  if (AnyWindowKeptAbove()) ui::x11::KeepAbove(fl_xid(&box), true);

  // Modal, but what other threads hand over is still served while it is open.
  while (box.shown()) {
    ServeHandedOverCalls();
    // Checked again, since the box may have gone while the calls were served, and it would then
    // not be waited on.
    if (box.shown()) Fl::wait(kForever);
  }
  return 1;
}

bool FltkToolkit::CallOnUiThread(const std::function<void()>& call) {
  // The caller is counted until Invoke returns, so the destructor waits for it.
  CallTracker::Scope scope(callers_);
  return invoker_.Invoke(call);
}

void FltkToolkit::Shutdown() {
  // Hand-overs stop first, so no call from another thread runs against the state cleared below.
  invoker_.Shutdown();
  // Every timeout is removed before the Timer objects it points to are destroyed.
  for (auto& [key, timer] : timers_) Fl::remove_timeout(OnTimer, timer.get());
  timers_.clear();
  events_.clear();
  gadgets_.clear();
  // The windows go after the gadget records, which only point at widgets the windows own.
  windows_.clear();
  fonts_.clear();
  current_window_ = -1;
  // The window removals are sent to the display at once.
  if (display_) Fl::flush();
}

GadgetWindow* FltkToolkit::WindowWidget(int window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : it->second.widget.get();
}

Fl_Widget* FltkToolkit::GadgetWidget(int gadget) const {
  auto it = gadgets_.find(gadget);
  return it == gadgets_.end() ? nullptr : it->second.widget;
}

}  // namespace gadgets::fltk

namespace gadgets {

std::unique_ptr<Toolkit> MakePlatformToolkit() { return std::make_unique<fltk::FltkToolkit>(); }

}  // namespace gadgets
