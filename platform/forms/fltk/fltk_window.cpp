#include "platform/forms/fltk/fltk_window.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Pixmap.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/forms/application.hpp"
#include "platform/ui/x11/x11_window.hpp"

namespace forms::fltk {
namespace {

// A window manager that never tells the frame it puts around a window delays showing a centred
// form by this much.
constexpr auto kFrameProbeTimeout = std::chrono::milliseconds(250);

// A form's window always has its title bar; its border icons choose the buttons in it.
ui::x11::WindowFunctions FunctionsOf(const TBorderIcons& icons) {
  return {.title_bar = true,
          .close = icons.SystemMenu,
          .minimise = icons.Minimize,
          .maximise = icons.Maximize};
}

// Where the client area of a control's parent lies in the window: FLTK places every widget in
// window coordinates, controls lie in their parent's client area.
std::pair<int, int> ClientOrigin(const TControl& control) {
  int x = 0;
  int y = 0;
  for (const TControl* parent = control.Parent(); parent && parent->Parent();
       parent = parent->Parent()) {
    x += parent->Left();
    y += parent->Top();
  }
  return {x, y};
}

// Moves and sizes a widget to `bounds` in its control's parent, repainting what it leaves
// uncovered.
void Place(Fl_Widget& widget, const TControl& control, const TBounds& bounds) {
  const auto [origin_x, origin_y] = ClientOrigin(control);
  const int x = origin_x + bounds.Left;
  const int y = origin_y + bounds.Top;
  if (x == widget.x() && y == widget.y() && bounds.Width == widget.w() &&
      bounds.Height == widget.h()) {
    return;
  }
  if (widget.parent()) {
    widget.parent()->damage(FL_DAMAGE_ALL, widget.x(), widget.y(), widget.w(), widget.h());
  }
  widget.resize(x, y, bounds.Width, bounds.Height);
}

void Place(Fl_Widget& widget, const TControl& control) {
  Place(widget, control, {control.Left(), control.Top(), control.Width(), control.Height()});
}

// One line of text with its top at `top`.
void DrawText(const std::string& utf8, int left, int top) {
  fl_draw(utf8.c_str(), left, top + fl_height() - fl_descent());
}

void SetFont(const TFont& font) {
  fl_font(FlFont(font), font.Height);
  fl_color(FlColor(font.Color));
}

// Brings a window's widgets up to date with their controls at most once a frame, so that a
// control changed a thousand times a second is drawn at the screen's pace rather than at the
// changes'. A change that finds the last frame a period old or more is drawn in the same turn of
// the loop; an earlier one waits for the next change that finds a frame due, or, if none comes, for
// a frame a period late. So changes that keep coming are drawn without waking the loop for frames
// of their own, and every widget is brought up to date after the last change of its control.
class FrameClock {
 public:
  // What the clock refreshes.
  class Target {
   public:
    virtual void Refresh() = 0;

   protected:
    ~Target() = default;
  };

  FrameClock() = default;
  ~FrameClock() { Fl::remove_timeout(Tick, this); }
  FrameClock(const FrameClock&) = delete;
  FrameClock& operator=(const FrameClock&) = delete;

  // `widget` is refreshed at the next frame.
  void Request(Target& widget) {
    if (std::find(pending_.begin(), pending_.end(), &widget) == pending_.end()) {
      pending_.push_back(&widget);
    }
    const auto now = Clock::now();
    const auto at = now - last_frame_ >= kFramePeriod ? now : last_frame_ + 2 * kFramePeriod;
    if (frame_at_ && *frame_at_ <= at) return;
    Fl::remove_timeout(Tick, this);
    Fl::add_timeout(std::chrono::duration<double>(at - now).count(), Tick, this);
    frame_at_ = at;
  }

  // Before `widget` goes.
  void Cancel(Target& widget) { std::erase(pending_, &widget); }

 private:
  using Clock = std::chrono::steady_clock;
  // Common screens show 60 frames a second.
  static constexpr auto kFramePeriod = std::chrono::microseconds(16'667);

  static void Tick(void* clock) {
    auto& self = *static_cast<FrameClock*>(clock);
    self.frame_at_.reset();
    self.last_frame_ = Clock::now();
    for (Target* widget : std::exchange(self.pending_, {})) widget->Refresh();
  }

  std::vector<Target*> pending_;
  Clock::time_point last_frame_;
  std::optional<Clock::time_point> frame_at_;  // when the next frame is set for
};

// A widget that mirrors one control: placed where the control says and repainted after its
// changes, at the next frame. Widgets that keep more of the control's settings than their place
// refresh them in Sync().
template <class Widget, class Control>
class ControlWidget : public Widget, public ControlPeer, public FrameClock::Target {
 public:
  ControlWidget(Control& control, FrameClock& frames)
      : Widget(0, 0, 0, 0), control_(control), frames_(frames) {
    Place(*this, control_);
    control_.AttachPeer(this);
  }
  ~ControlWidget() override {
    control_.AttachPeer(nullptr);
    frames_.Cancel(*this);
  }

  void Changed() override { frames_.Request(*this); }

  void Refresh() override {
    Sync();
    this->redraw();
  }

 protected:
  virtual void Sync() { Place(*this, control_); }

  Control& control_;

 private:
  FrameClock& frames_;
};

// A label's widget covers the box it is painted in (TLabel::PaintBounds), which is wider than the
// label when its caption is.
class LabelWidget final : public ControlWidget<Fl_Widget, TLabel> {
 public:
  LabelWidget(TLabel& label, FrameClock& frames) : ControlWidget(label, frames) { Sync(); }

  void draw() override {
    fl_rectf(x(), y(), w(), h(), FlColor(control_.Color()));
    SetFont(control_.Font());
    const std::string text = Latin1ToUtf8(control_.Caption());
    const int text_width = static_cast<int>(fl_width(text.c_str()));
    // Within its box the caption is aligned as the label says; one wider than even the box
    // starts at the left edge and is cut at the end.
    int left = x();
    if (text_width < w() && control_.Alignment() == TAlignment::taCenter) {
      left += (w() - text_width) / 2;
    }
    if (text_width < w() && control_.Alignment() == TAlignment::taRightJustify) {
      left += w() - text_width;
    }
    fl_push_clip(x(), y(), w(), h());
    DrawText(text, left, y());
    fl_pop_clip();
  }

 private:
  void Sync() override { Place(*this, control_, control_.PaintBounds()); }
};

class ShapeWidget final : public ControlWidget<Fl_Widget, TShape> {
 public:
  using ControlWidget::ControlWidget;

  // A rectangle: the pen's outline inside the bounds, the brush's fill within it.
  void draw() override {
    fl_rectf(x(), y(), w(), h(), FlColor(control_.Brush().Color));
    fl_color(FlColor(control_.Pen().Color));
    for (int inset = 0; inset < control_.Pen().Width && 2 * inset < std::min(w(), h()); ++inset) {
      fl_rect(x() + inset, y() + inset, w() - 2 * inset, h() - 2 * inset);
    }
  }
};

class GroupBoxWidget final : public ControlWidget<Fl_Group, TGroupBox> {
 public:
  // The caption starts this far from the left edge.
  static constexpr int kCaptionIndent = 8;

  GroupBoxWidget(TGroupBox& group_box, FrameClock& frames) : ControlWidget(group_box, frames) {
    end();
    resizable(nullptr);
  }

  // An etched frame whose top edge runs through the middle of the caption.
  void draw() override {
    if (damage() & ~FL_DAMAGE_CHILD) {
      const Fl_Color background = FlColor(control_.Color());
      fl_rectf(x(), y(), w(), h(), background);
      SetFont(control_.Font());
      const int frame_top = y() + fl_height() / 2;
      fl_draw_box(FL_ENGRAVED_FRAME, x(), frame_top, w(), h() - (frame_top - y()), background);
      const std::string caption = Latin1ToUtf8(control_.Caption());
      if (!caption.empty()) {
        const int caption_width = static_cast<int>(fl_width(caption.c_str()));
        fl_rectf(x() + kCaptionIndent - 1, y(), caption_width + 2, fl_height(), background);
        SetFont(control_.Font());
        DrawText(caption, x() + kCaptionIndent, y());
      }
    }
    draw_children();
  }
};

class CheckBoxWidget final : public ControlWidget<Fl_Check_Button, TCheckBox> {
 public:
  CheckBoxWidget(TCheckBox& check_box, FrameClock& frames) : ControlWidget(check_box, frames) {
    box(FL_FLAT_BOX);
    when(FL_WHEN_CHANGED);
    callback(Toggled, this);
    Sync();
  }

 private:
  // FLTK flips the mark itself, on a click or the space bar.
  static void Toggled(Fl_Widget*, void* self) {
    auto* widget = static_cast<CheckBoxWidget*>(self);
    widget->control_.SetChecked(widget->value() != 0);
  }

  void Sync() override {
    Place(*this, control_);
    std::string text;
    for (char c : Latin1ToUtf8(control_.Caption())) {
      text += c;
      if (c == '@') text += c;  // a lone '@' would start one of FLTK's label symbols
    }
    copy_label(text.c_str());
    const TFont& font = control_.Font();
    labelfont(FlFont(font));
    labelsize(font.Height);
    labelcolor(FlColor(font.Color));
    color(FlColor(control_.Color()));
    value(control_.Checked() ? 1 : 0);
  }
};

// FLTK draws and moves the focus through a group's children in the order they were added.
void AddControls(Fl_Group& group, TWinControl& container, FrameClock& frames) {
  for (TControl* control : container.StackingOrder()) {
    if (auto* label = dynamic_cast<TLabel*>(control)) group.add(new LabelWidget(*label, frames));
    if (auto* shape = dynamic_cast<TShape*>(control)) group.add(new ShapeWidget(*shape, frames));
    if (auto* group_box = dynamic_cast<TGroupBox*>(control)) {
      auto* widget = new GroupBoxWidget(*group_box, frames);
      group.add(widget);
      AddControls(*widget, *group_box, frames);
    }
    if (auto* check_box = dynamic_cast<TCheckBox*>(control)) {
      group.add(new CheckBoxWidget(*check_box, frames));
    }
  }
}

// A fixed-size window with a single border. Escape does not close it; the window manager's
// close (button, menu, shortcut) closes the form.
class FormWindow final : public Fl_Double_Window, public FormPeer {
 public:
  explicit FormWindow(TForm& form)
      : Fl_Double_Window(form.ClientWidth(), form.ClientHeight()), form_(form) {
    end();
    resizable(nullptr);
    callback(CloseRequested, &form_);
    xclass(program_invocation_short_name);  // WM_CLASS, which desktop entries match
    if (const char* const* xpm = form_.Application().Icon()) {
      const Fl_Pixmap pixmap(xpm);
      const Fl_RGB_Image image(&pixmap);
      icon(&image);
    }
    Sync();
    AddControls(*this, form_, frames_);
  }
  // The widgets go first, while the clock they are refreshed by is still there.
  ~FormWindow() override {
    form_.AttachPeer(nullptr);
    clear();
  }

  void Show() override {
    if (!placed_) {
      PlaceOnScreen();
      placed_ = true;
    }
    show();
    ui::x11::SetWindowFunctions(fl_xid(this), FunctionsOf(form_.BorderIcons()));
  }

  void Hide() override { hide(); }

  void Changed() override {
    Sync();
    redraw();
  }

 private:
  static void CloseRequested(Fl_Widget*, void* form) {
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    static_cast<TForm*>(form)->Close();
  }

  void Sync() {
    copy_label(Latin1ToUtf8(form_.Caption()).c_str());
    color(FlColor(form_.Color()));
    if (w() != form_.ClientWidth() || h() != form_.ClientHeight()) {
      size(form_.ClientWidth(), form_.ClientHeight());
    }
    size_range(w(), h(), w(), h());
  }

  // Centres the whole window, frame included, when the form asks for it. The client area is
  // placed, and the window manager puts its frame around it, so the frame is asked for first.
  void PlaceOnScreen() {
    if (form_.Position() != TPosition::poScreenCenter) {
      position(form_.Left(), form_.Top());
      return;
    }
    int screen_x, screen_y, screen_w, screen_h;
    Fl::screen_xywh(screen_x, screen_y, screen_w, screen_h, 0);
    fl_open_display();
    const ui::x11::FrameExtents frame =
        ui::x11::ProbeFrameExtents(w(), h(), FunctionsOf(form_.BorderIcons()), kFrameProbeTimeout)
            .value_or(ui::x11::FrameExtents{});
    const int outer_w = w() + frame.left + frame.right;
    const int outer_h = h() + frame.top + frame.bottom;
    position(screen_x + (screen_w - outer_w) / 2 + frame.left,
             screen_y + (screen_h - outer_h) / 2 + frame.top);
  }

  TForm& form_;
  FrameClock frames_;
  bool placed_ = false;
};

}  // namespace

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string utf8;
  utf8.reserve(latin1.size());
  for (char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

Fl_Color FlColor(TColor color) {
  if (color == clWindowText) return FL_FOREGROUND_COLOR;
  if (color & kSystemColor) return FL_BACKGROUND_COLOR;
  return fl_rgb_color(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

// FLTK's font table is global, so are the faces added to it. A face is the family name after a
// style letter: ' ' regular, 'B' bold; fontconfig picks the nearest installed family.
Fl_Font FlFont(const TFont& font) {
  static std::map<std::string, Fl_Font> faces;
  // "MS Sans Serif" is a bitmap face found on no system here, and fontconfig's default sans
  // (DejaVu Sans) is wide enough to run labels laid out for it into each other. Arial's metrics
  // (Liberation Sans, where Arial is missing) come close to it.
  const std::string_view family =
      SameName(font.Name, "MS Sans Serif") ? std::string_view("Arial") : font.Name;
  std::string name(1, font.Bold ? 'B' : ' ');
  name += family;
  if (auto found = faces.find(name); found != faces.end()) return found->second;
  const auto face = static_cast<Fl_Font>(FL_FREE_FONT + faces.size());
  const auto added = faces.emplace(std::move(name), face).first;
  Fl::set_font(face, added->first.c_str());
  return face;
}

std::unique_ptr<FormPeer> MakeFormWindow(TForm& form) { return std::make_unique<FormWindow>(form); }

}  // namespace forms::fltk
