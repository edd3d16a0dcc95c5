// A small GUI toolkit of numbered windows and gadgets with one event queue.
//
// Windows, gadgets, fonts and timers are addressed by small integers chosen by the program. An
// operation on a number that has no object does nothing, and a query on one gives 0. Texts are
// single-byte Latin-1 (so " \xB0" "C" is a space, the degree sign and C); each backend converts
// them for its platform.
//
// Threads: everything runs on the UI thread (the thread that made the toolkit) except
// SetGadgetText(), CallOnUiThread(), CreateThread() and Delay(), which any thread may call.
// SetGadgetText() from another thread is carried out on the UI thread while the caller waits;
// the UI thread keeps serving such calls while it waits for events or shows a message box, and
// after Shutdown() they are dropped. See platform/ui/ui_invoker.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace gadgets {

// OpenWindow flags.
inline constexpr unsigned kWindowScreenCentered = 0x1;
inline constexpr unsigned kWindowMinimizeGadget = 0x00020000;  // WS_MINIMIZEBOX
inline constexpr unsigned kWindowSystemMenu = 0x00080000;      // WS_SYSMENU
inline constexpr unsigned kWindowTitleBar = 0x00C00000;        // WS_CAPTION
inline constexpr unsigned kWindowInvisible = 0x10000000;       // created hidden

// TextGadget flags.
inline constexpr unsigned kTextCenter = 0x1;
inline constexpr unsigned kTextRight = 0x2;
// StringGadget flags.
inline constexpr unsigned kStringCenter = 0x1;
inline constexpr unsigned kStringReadOnly = 0x800;
// LoadFont flags.
inline constexpr unsigned kFontBold = 0x100;
// SetGadgetColor attributes.
inline constexpr int kFrontColor = 1;
// MessageRequester flags: an OK button and the error icon.
inline constexpr unsigned kMessageError = 0x10;  // MB_ICONERROR

// Colours are 0x00BBGGRR.
constexpr std::uint32_t Rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint32_t>(r) | (static_cast<std::uint32_t>(g) << 8) |
         (static_cast<std::uint32_t>(b) << 16);
}

// A window icon: 32 x 32 pixels in 16 colours. Each row holds one character per pixel: a hex digit
// ('0'-'9', 'a'-'f') picks a palette entry, a space leaves the pixel transparent.
struct Icon {
  static constexpr int kSize = 32;
  std::array<std::uint32_t, 16> palette;  // 0x00BBGGRR
  std::array<std::string_view, kSize> rows;
};

// True when every row has kSize pixels and every pixel is a hex digit or a space.
bool IsValidIcon(const Icon& icon);

enum class EventType { kGadget, kTimer, kCloseWindow };

struct Event {
  EventType type;
  int window = 0;
  int number = 0;  // the gadget number of a gadget event, the timer number of a timer event
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Fonts: character height -(points x vertical dpi / 72), rounded. Gives the font handle or 0.
  virtual std::intptr_t LoadFont(int font, const std::string& face, int points,
                                 unsigned flags) = 0;
  virtual std::intptr_t FontID(int font) = 0;

  // Windows opened from now on carry `icon` (the program's icon 1); an invalid icon means none.
  // The toolkit keeps its own copy.
  virtual void SetWindowIcon(const Icon& icon) = 0;

  // Opens a window with the given inner size; later gadgets are created in it. 0 on failure.
  virtual std::intptr_t OpenWindow(int window, int x, int y, int inner_width, int inner_height,
                                   const std::string& title, unsigned flags) = 0;
  virtual void StickyWindow(int window, bool on) = 0;
  virtual void HideWindow(int window, bool hide) = 0;

  // Gadgets; each gives 0 on failure.
  virtual std::intptr_t TextGadget(int gadget, int x, int y, int width, int height,
                                   const std::string& text, unsigned flags) = 0;
  virtual std::intptr_t StringGadget(int gadget, int x, int y, int width, int height,
                                     const std::string& text, unsigned flags) = 0;
  virtual std::intptr_t FrameGadget(int gadget, int x, int y, int width, int height,
                                    const std::string& text) = 0;
  virtual std::intptr_t CheckBoxGadget(int gadget, int x, int y, int width, int height,
                                       const std::string& text) = 0;

  virtual void SetGadgetFont(int gadget, std::intptr_t font) = 0;
  virtual void SetGadgetColor(int gadget, int attribute, std::uint32_t colour) = 0;
  // Any thread. A null text counts as empty.
  virtual void SetGadgetText(int gadget, const char* text) = 0;
  virtual std::string GetGadgetText(int gadget) = 0;
  virtual int GetGadgetState(int gadget) = 0;

  // Adds a periodic timer to a window; its ticks come as timer events.
  virtual void AddWindowTimer(int window, int timer, int period_ms) = 0;
  // Waits without a time limit for the next event, serving handed-over calls meanwhile.
  virtual Event WaitWindowEvent() = 0;

  // A modal message box with an OK button; returns when the user dismisses it.
  virtual int MessageRequester(const std::string& title, const std::string& text,
                               unsigned flags) = 0;

  // Any thread: runs `call` on the UI thread and waits; false when dropped by Shutdown().
  virtual bool CallOnUiThread(const std::function<void()>& call) = 0;

  // UI thread: from now on no handed-over call reaches a window; then every window, gadget and
  // font is released.
  virtual void Shutdown() = 0;

  // Starts a detached thread running body(parameter); false when it could not be started.
  bool CreateThread(std::function<void(int)> body, int parameter);
  // Pauses the calling thread.
  static void Delay(int milliseconds);
};

// The platform's toolkit: FLTK on Linux, Win32 on Windows.
std::unique_ptr<Toolkit> MakePlatformToolkit();

}  // namespace gadgets
