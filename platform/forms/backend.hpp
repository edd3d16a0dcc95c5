// What an application needs of the platform: a message wait that other threads can wake, the
// windows of its forms and the measure of text.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/forms/components.hpp"

namespace forms {

struct TSize {
  int Width = 0;
  int Height = 0;
};

// The window of a form, made with the peers of all the form's controls when the form is first
// shown, and destroyed with them when the form is.
class FormPeer : public ControlPeer {
 public:
  // Makes the window visible; on the first call it is placed as the form's Position asks.
  virtual void Show() = 0;
  virtual void Hide() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Any thread, never blocks: makes the UI thread's current or next WaitMessage() return.
  virtual void Wake() = 0;
  // UI thread: waits until a window event was handled or Wake() was called.
  virtual void WaitMessage() = 0;
  // UI thread: handles the window events that are pending, without waiting.
  virtual void ProcessMessages() = 0;
  // Given once by the application: runs the calls handed over to the UI thread. A backend whose
  // messages are also dispatched by loops it does not run (a modal move or size loop, a message
  // box) calls it when woken there, so that hand-overs are served meanwhile.
  virtual void ServeHandOversWith(std::function<void()> /*serve*/) {}

  // The window of `form` with the peers of its controls attached; null for a backend that shows
  // nothing.
  virtual std::unique_ptr<FormPeer> CreateWindow(TForm& form) = 0;
  // The extent of one line of Latin-1 text in `font`.
  virtual TSize TextExtent(const TFont& font, std::string_view text) = 0;
};

// A backend without windows, for unit tests of a form's logic. Its text extents are a stand-in:
// every character is (font height + 1) / 2 pixels wide and a line is font height + 2 high.
std::unique_ptr<Backend> MakeHeadlessBackend();

// The platform's windows (FLTK on Linux, Win32 on Windows).
std::unique_ptr<Backend> MakePlatformBackend();

}  // namespace forms
