// The FLTK widgets behind the toolkit's windows and gadgets, where FLTK's own do not behave as the
// gadgets must.
#pragma once

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Widget.H>

#include <functional>
#include <string>

#include "platform/gadgets/gadgets.hpp"

namespace gadgets::fltk {

// A toolkit window: its events go to `raise`. Tab and Shift+Tab move the focus through the
// children that take it, in creation order and round; Escape does not close it.
class GadgetWindow : public Fl_Double_Window {
 public:
  using EventSink = std::function<void(const Event&)>;

  GadgetWindow(int number, int x, int y, int width, int height, EventSink raise);

  int number() const { return number_; }
  void Raise(const Event& event) const { raise_(event); }
  int handle(int event) override;

 private:
  void MoveFocus(bool forward);

  const int number_;
  const EventSink raise_;
};

// A static text: its label drawn as it stands (no symbols, no inset from the edges), aligned and
// wrapped as align() says, on the window's face so that a changed text leaves nothing behind.
class TextLabel : public Fl_Widget {
 public:
  TextLabel(int x, int y, int width, int height, Fl_Align horizontal);

 protected:
  void draw() override;
};

// A one-line read-only field: sunken, on white, its text (the label, drawn as it stands) centred
// or left-aligned. It takes the focus, but no typing; gaining and losing the focus runs its
// callback.
class ReadOnlyField : public Fl_Widget {
 public:
  ReadOnlyField(int x, int y, int width, int height, bool centred);
  int handle(int event) override;

 protected:
  void draw() override;

 private:
  const bool centred_;
};

// A group box: an engraved frame with its caption (the label, drawn as it stands) set into the
// top edge. Its inside is left to the window and the gadgets in it.
class GroupFrame : public Fl_Widget {
 public:
  GroupFrame(int x, int y, int width, int height);

 protected:
  void draw() override;
};

// The error sign of a message box: a red disc with a white cross.
class ErrorSign : public Fl_Widget {
 public:
  ErrorSign(int x, int y, int size);

 protected:
  void draw() override;
};

}  // namespace gadgets::fltk
