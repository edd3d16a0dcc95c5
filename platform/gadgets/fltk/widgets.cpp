/*
 * Implements the FLTK widgets behind the toolkit's windows and gadgets. A GadgetWindow turns close
 * requests into kCloseWindow events through its sink and handles Tab itself by walking its
 * children; labels, frames and error signs clear their visible focus so that the walk passes them
 * by, while a read-only field accepts FL_FOCUS and so takes it.
 */
#include "platform/gadgets/fltk/widgets.hpp"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstring>
#include <utility>

namespace gadgets::fltk {

GadgetWindow::GadgetWindow(int number, int x, int y, int width, int height, EventSink raise)
    : Fl_Double_Window(x, y, width, height), number_(number), raise_(std::move(raise)) {
  // end() stops the window from collecting widgets constructed after it, and the equal minimum and
  // maximum given to size_range() keep the user from resizing it.
  end();
  resizable(nullptr);
  size_range(width, height, width, height);
  callback([](Fl_Widget* widget, void*) {
    // FLTK calls a window's callback for an unused Escape too; only a close request counts.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    const auto* window = static_cast<GadgetWindow*>(widget);
    window->Raise(Event{EventType::kCloseWindow, window->number(), 0});
  });
}

int GadgetWindow::handle(int event) {
  if (event == FL_KEYBOARD) {
    if (Fl::event_key() == FL_Tab && !Fl::event_state(FL_CTRL | FL_ALT | FL_META)) {
      MoveFocus(!Fl::event_state(FL_SHIFT));
      return 1;
    }
    // FLTK would move the focus with the arrow keys as well; here only Tab does.
    return 0;
  }
  return Fl_Double_Window::handle(event);
}

void GadgetWindow::MoveFocus(bool forward) {
  const int count = children();
  if (count == 0) return;
  const int current = find(Fl::focus());  // `count` when the focus is on none of them
  // With no focused child, forward starts before the first child and backward after the last, so
  // with 3 children the first step lands on child 0 or child 2.
  const int start = current < count ? current : (forward ? -1 : count);
  for (int step = 1; step <= count; ++step) {
    // The double modulo keeps a negative sum in range: backward from child 0 of 3 gives (-1 % 3 +
    // 3) % 3 = 2. The focused child comes last, at step == count, so it keeps the focus when no
    // other child takes it.
    const int index = ((start + (forward ? step : -step)) % count + count) % count;
    if (child(index)->take_focus()) return;
  }
}

TextLabel::TextLabel(int x, int y, int width, int height, Fl_Align horizontal)
    : Fl_Widget(x, y, width, height) {
  box(FL_FLAT_BOX);
  align(horizontal | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
  // take_focus() refuses a widget without visible focus, so MoveFocus skips labels.
  clear_visible_focus();
}

void TextLabel::draw() {
  draw_box();
  fl_font(labelfont(), labelsize());
  fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
  fl_draw(label() ? label() : "", x(), y(), w(), h(), align(), nullptr, 0);
}

ReadOnlyField::ReadOnlyField(int x, int y, int width, int height, bool centred)
    : Fl_Widget(x, y, width, height), centred_(centred) {
  box(FL_DOWN_BOX);
  color(FL_WHITE);  // the button-highlight colour
  align(FL_ALIGN_INSIDE);
}

int ReadOnlyField::handle(int event) {
  switch (event) {
    case FL_PUSH:
      take_focus();
      return 1;
    // Returning 1 to FL_FOCUS is what lets take_focus() succeed for this widget.
    case FL_FOCUS:
    case FL_UNFOCUS:
      redraw();
      do_callback();
      return 1;
    default:
      return 0;  // nothing can be typed in; Tab goes on to the window
  }
}

void ReadOnlyField::draw() {
  draw_box();
  const int inner_x = x() + Fl::box_dx(box());
  const int inner_y = y() + Fl::box_dy(box());
  const int inner_width = w() - Fl::box_dw(box());
  const int inner_height = h() - Fl::box_dh(box());
  constexpr int kMargin = 2;

  const char* text = label() ? label() : "";
  const int length = static_cast<int>(std::strlen(text));
  fl_push_clip(inner_x, inner_y, inner_width, inner_height);
  fl_font(labelfont(), labelsize());
  fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
  // With an inner width of 100 and a text 40 wide, 40 < 96, so a centred text starts at inner_x +
  // 30.
  const int text_width = static_cast<int>(fl_width(text, length));
  // A text too wide to be centred shows its beginning, as a one-line field scrolled home does.
  const int text_x = centred_ && text_width < inner_width - 2 * kMargin
                         ? inner_x + (inner_width - text_width) / 2
                         : inner_x + kMargin;
  // One-line fields put their text at the top.
  fl_draw(text, length, text_x, inner_y + 1 + fl_height() - fl_descent());
  fl_pop_clip();
  // draw_focus() comes after the text so that the text cannot paint over the focus frame.
  if (Fl::focus() == this) draw_focus();
}

GroupFrame::GroupFrame(int x, int y, int width, int height) : Fl_Widget(x, y, width, height) {
  box(FL_NO_BOX);
  align(FL_ALIGN_INSIDE);
  clear_visible_focus();
}

void GroupFrame::draw() {
  fl_font(labelfont(), labelsize());
  const int caption_height = fl_height();
  const Fl_Color background = parent() ? parent()->color() : FL_BACKGROUND_COLOR;
  fl_push_clip(x(), y(), w(), h());
  // The caption band is cleared first, so that a shorter caption leaves nothing behind.
  fl_color(background);
  fl_rectf(x(), y(), w(), caption_height);
  // The frame's top edge runs through the middle of the caption line: a caption 14 pixels high
  // puts it 7 pixels below y().
  const int top = y() + caption_height / 2;
  draw_box(FL_ENGRAVED_FRAME, x(), top, w(), y() + h() - top, background);

  const char* text = label() ? label() : "";
  if (const int length = static_cast<int>(std::strlen(text)); length > 0) {
    constexpr int kIndent = 8;
    const int text_width = static_cast<int>(fl_width(text, length));
    fl_color(background);
    // This background strip, 2 pixels wider than the text on each side, hides the frame edge
    // behind the caption.
    fl_rectf(x() + kIndent - 2, y(), text_width + 4, caption_height);
    fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
    fl_draw(text, length, x() + kIndent, y() + caption_height - fl_descent());
  }
  fl_pop_clip();
}

ErrorSign::ErrorSign(int x, int y, int size) : Fl_Widget(x, y, size, size) {
  box(FL_NO_BOX);
  clear_visible_focus();
}

void ErrorSign::draw() {
  const int size = std::min(w(), h());
  fl_color(fl_rgb_color(200, 30, 30));
  fl_pie(x(), y(), size, size, 0, 360);
  fl_color(FL_WHITE);
  fl_line_style(FL_SOLID | FL_CAP_ROUND, std::max(2, size / 8));
  const int inset = size * 3 / 10;
  fl_line(x() + inset, y() + inset, x() + size - inset, y() + size - inset);
  fl_line(x() + size - inset, y() + inset, x() + inset, y() + size - inset);
  // Resets the line style so that later drawing is not thick.
  fl_line_style(0);
}

}  // namespace gadgets::fltk
