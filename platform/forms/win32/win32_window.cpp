#include "platform/forms/win32/win32_window.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace forms::win32 {
namespace {

// The program's icon is its icon resource 1, as the shell shows it too.
constexpr WORD kIconResource = 1;
constexpr int kFirstControlId = 100;

HICON LoadProgramIcon(int size_metric) {
  const int size = GetSystemMetrics(size_metric);
  if (HANDLE icon = LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kIconResource),
                               IMAGE_ICON, size, size, LR_SHARED)) {
    return static_cast<HICON>(icon);
  }
  return LoadIconA(nullptr, IDI_APPLICATION);
}

// What a control is painted with, and what its parent answers to WM_CTLCOLORSTATIC for it.
struct Colours {
  COLORREF text;
  COLORREF background;
  HBRUSH brush;
};

// The window of one control, placed in its parent's client area and told of every change.
class ControlWindow : public ControlPeer {
 public:
  ControlWindow(TControl& control, GdiCache& gdi) : control_(control), gdi_(gdi) {}
  ~ControlWindow() override { control_.AttachPeer(nullptr); }
  ControlWindow(const ControlWindow&) = delete;
  ControlWindow& operator=(const ControlWindow&) = delete;

  // Makes the window; false when Windows refuses.
  bool Create(const char* window_class, DWORD style, DWORD ex_style, HWND parent, int id) {
    handle_ =
        CreateWindowExA(ex_style, window_class, "", style | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                        0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                        GetModuleHandleA(nullptr), nullptr);
    if (!handle_) return false;
    Sync();
    control_.AttachPeer(this);
    return true;
  }

  HWND Handle() const { return handle_; }

  Colours ColoursOf() const {
    return {ColorRef(control_.Font().Color), ColorRef(control_.Color()),
            gdi_.Brush(control_.Color())};
  }

  void Changed() override { Sync(); }
  // WM_DRAWITEM, for owner-drawn windows.
  virtual void Paint(HDC /*dc*/, const RECT& /*rect*/) {}
  // BN_CLICKED.
  virtual void Clicked() {}

 protected:
  // Where the window lies in its parent's client area.
  virtual TBounds Bounds() const {
    return {control_.Left(), control_.Top(), control_.Width(), control_.Height()};
  }

  // Brings the window up to date with its control: place, caption, font.
  virtual void Sync() {
    const TBounds bounds = Bounds();
    SetWindowPos(handle_, nullptr, bounds.Left, bounds.Top, bounds.Width, bounds.Height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    if (control_.Caption() != caption_) {
      caption_ = control_.Caption();
      SetWindowTextA(handle_, caption_.c_str());
    }
    SendMessageA(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(gdi_.Font(control_.Font())), FALSE);
    InvalidateRect(handle_, nullptr, FALSE);
  }

  TControl& control_;
  GdiCache& gdi_;
  HWND handle_ = nullptr;

 private:
  std::string caption_;
};

// Paints through a bitmap of the rectangle's size, so that a label changed many times a second
// never shows its background without its text.
template <class Painter>
void PaintBuffered(HDC dc, const RECT& rect, const Painter& paint) {
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  HDC buffer = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, width, height);
  if (!buffer || !bitmap) {
    if (buffer) DeleteDC(buffer);
    if (bitmap) DeleteObject(bitmap);
    paint(dc, rect);
    return;
  }
  HGDIOBJ old_bitmap = SelectObject(buffer, bitmap);
  paint(buffer, RECT{0, 0, width, height});
  BitBlt(dc, rect.left, rect.top, width, height, buffer, 0, 0, SRCCOPY);
  SelectObject(buffer, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(buffer);
}

// A label's window covers the box it is painted in (TLabel::PaintBounds), which is wider than the
// label when its caption is.
class LabelWindow final : public ControlWindow {
 public:
  LabelWindow(TLabel& label, GdiCache& gdi) : ControlWindow(label, gdi), label_(label) {}

  void Paint(HDC dc, const RECT& rect) override {
    PaintBuffered(dc, rect, [this](HDC target, const RECT& area) {
      const Colours colours = ColoursOf();
      FillRect(target, &area, colours.brush);
      HGDIOBJ old_font = SelectObject(target, gdi_.Font(label_.Font()));
      SetTextColor(target, colours.text);
      SetBkMode(target, TRANSPARENT);
      const std::string& text = label_.Caption();
      const int length = static_cast<int>(text.size());
      // Each character is placed at the advance the text was measured with, so that the text
      // takes exactly the width a label sized to it has; some renderers (Wine's among them) would
      // otherwise place hinted glyphs a pixel further apart and cut off the last one.
      std::vector<INT> ends(text.size());
      SIZE extent{};
      GetTextExtentExPointA(target, text.c_str(), length, 0, nullptr, ends.data(), &extent);
      std::vector<INT> advances(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) advances[i] = ends[i] - (i ? ends[i - 1] : 0);
      // Within its box the caption is aligned as the label says; one wider than even the box
      // starts at the left edge and is cut at the end.
      const int width = area.right - area.left;
      int left = area.left;
      if (extent.cx < width && label_.Alignment() == TAlignment::taCenter) {
        left += (width - extent.cx) / 2;
      }
      if (extent.cx < width && label_.Alignment() == TAlignment::taRightJustify) {
        left += width - extent.cx;
      }
      ExtTextOutA(target, left, area.top, ETO_CLIPPED, &area, text.c_str(),
                  static_cast<UINT>(length), advances.data());
      SelectObject(target, old_font);
    });
  }

 private:
  TBounds Bounds() const override { return label_.PaintBounds(); }

  TLabel& label_;
};

class ShapeWindow final : public ControlWindow {
 public:
  ShapeWindow(TShape& shape, GdiCache& gdi) : ControlWindow(shape, gdi), shape_(shape) {}

  // A rectangle: the pen's outline inside the bounds, the brush's fill within it.
  void Paint(HDC dc, const RECT& rect) override {
    FillRect(dc, &rect, gdi_.Brush(shape_.Brush().Color));
    HBRUSH pen = gdi_.Brush(shape_.Pen().Color);
    RECT edge = rect;
    for (int inset = 0;
         inset < shape_.Pen().Width && edge.left < edge.right && edge.top < edge.bottom; ++inset) {
      FrameRect(dc, &edge, pen);
      InflateRect(&edge, -1, -1);
    }
  }

 private:
  TShape& shape_;
};

// A group box is the parent of its controls, as in the form's description. Their notices and
// colour queries come to it; it hands them on to the form, which knows the controls.
class GroupBoxWindow final : public ControlWindow {
 public:
  using ControlWindow::ControlWindow;

  // Puts Proc in front of the button class's procedure, which the window's user data keeps. Done
  // through the window's own procedure slot: the common controls' subclassing would make the
  // program load comctl32.dll, which is no known DLL, so one planted beside it would be taken.
  bool Subclass() {
    SetWindowLongPtrA(handle_, GWLP_USERDATA, GetWindowLongPtrA(handle_, GWLP_WNDPROC));
    return SetWindowLongPtrA(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Proc)) != 0;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_COMMAND:
      case WM_DRAWITEM:
      case WM_CTLCOLORSTATIC:
      case WM_CTLCOLORBTN:
        return SendMessageA(GetParent(window), message, wparam, lparam);
      case WM_ERASEBKGND: {
        // The button class leaves a group box's inside unpainted; the parent does not paint
        // under it either, as it clips its children.
        RECT client;
        GetClientRect(window, &client);
        auto brush = reinterpret_cast<HBRUSH>(SendMessageA(
            GetParent(window), WM_CTLCOLORSTATIC, wparam, reinterpret_cast<LPARAM>(window)));
        FillRect(reinterpret_cast<HDC>(wparam), &client,
                 brush ? brush : GetSysColorBrush(COLOR_BTNFACE));
        return 1;
      }
      default:
        return CallWindowProcA(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_USERDATA)),
                               window, message, wparam, lparam);
    }
  }
};

class CheckBoxWindow final : public ControlWindow {
 public:
  CheckBoxWindow(TCheckBox& check_box, GdiCache& gdi)
      : ControlWindow(check_box, gdi), check_box_(check_box) {}

  // The button has changed its mark itself, on a click or the space bar.
  void Clicked() override {
    check_box_.SetChecked(SendMessageA(handle_, BM_GETCHECK, 0, 0) == BST_CHECKED);
  }

 private:
  void Sync() override {
    ControlWindow::Sync();
    SendMessageA(handle_, BM_SETCHECK, check_box_.Checked() ? BST_CHECKED : BST_UNCHECKED, 0);
  }

  TCheckBox& check_box_;
};

bool RegisterFormWindowClass(WNDPROC procedure) {
  static const bool registered = [procedure] {
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.hIcon = LoadProgramIcon(SM_CXICON);
    window_class.hIconSm = LoadProgramIcon(SM_CXSMICON);
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = kFormWindowClass;
    return RegisterClassExA(&window_class) != 0;
  }();
  return registered;
}

// A top-level window of fixed size with a single border, whose client area is the form's.
// Escape and Enter do nothing; the close button, the system menu and Alt+F4 close the form.
class FormWindow final : public FormPeer {
 public:
  static std::unique_ptr<FormWindow> Create(TForm& form, GdiCache& gdi) {
    if (!RegisterFormWindowClass(Proc)) return nullptr;
    std::unique_ptr<FormWindow> window(new FormWindow(form, gdi));
    const RECT frame = window->Frame();
    if (!CreateWindowExA(0, kFormWindowClass, form.Caption().c_str(), window->Style(),
                         CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                         frame.bottom - frame.top, nullptr, nullptr, GetModuleHandleA(nullptr),
                         window.get())) {
      return nullptr;
    }
    window->AddControls(window->handle_, form);
    return window;
  }

  ~FormWindow() override {
    form_.AttachPeer(nullptr);
    if (handle_) DestroyWindow(handle_);
  }

  void Show() override {
    if (!placed_) {
      PlaceOnScreen();
      placed_ = true;
    }
    ShowWindow(handle_, SW_SHOW);
    UpdateWindow(handle_);
  }

  void Hide() override { ShowWindow(handle_, SW_HIDE); }

  void Changed() override {
    SetWindowTextA(handle_, form_.Caption().c_str());
    const RECT frame = Frame();
    SetWindowPos(handle_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(handle_, nullptr, TRUE);
  }

 private:
  FormWindow(TForm& form, GdiCache& gdi) : form_(form), gdi_(gdi) {}

  DWORD Style() const {
    const TBorderIcons& icons = form_.BorderIcons();
    DWORD style = WS_CAPTION | WS_CLIPCHILDREN;
    if (icons.SystemMenu) style |= WS_SYSMENU;
    if (icons.Minimize) style |= WS_MINIMIZEBOX;
    if (icons.Maximize) style |= WS_MAXIMIZEBOX;
    return style;
  }

  // The window rectangle around the form's client area at the origin.
  RECT Frame() const {
    RECT frame{0, 0, form_.ClientWidth(), form_.ClientHeight()};
    AdjustWindowRectEx(&frame, Style(), FALSE, 0);
    return frame;
  }

  void PlaceOnScreen() {
    const RECT frame = Frame();
    int left = form_.Left() + frame.left;
    int top = form_.Top() + frame.top;
    if (form_.Position() == TPosition::poScreenCenter) {
      left = (GetSystemMetrics(SM_CXSCREEN) - (frame.right - frame.left)) / 2;
      top = (GetSystemMetrics(SM_CYSCREEN) - (frame.bottom - frame.top)) / 2;
    }
    SetWindowPos(handle_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // The dialog keys go down the stack from its top, so windowed controls lead the stack in tab
  // order; graphic ones lie below them, each above those placed before it.
  void AddControls(HWND parent, TWinControl& container) {
    std::vector<TControl*> top_down = container.StackingOrder();
    const auto windowed = std::ranges::find_if(
        top_down, [](TControl* control) { return dynamic_cast<TWinControl*>(control) != nullptr; });
    std::reverse(top_down.begin(), windowed);
    std::rotate(top_down.begin(), windowed, top_down.end());

    for (TControl* control : top_down) {
      ControlWindow* made = Add(parent, *control);
      if (!made) continue;
      SetWindowPos(made->Handle(), HWND_BOTTOM, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      if (auto* group_box = dynamic_cast<TGroupBox*>(control)) {
        AddControls(made->Handle(), *group_box);
      }
    }
  }

  // The window of one control, or null when it has none.
  ControlWindow* Add(HWND parent, TControl& control) {
    const int id = kFirstControlId + static_cast<int>(controls_.size());
    std::unique_ptr<ControlWindow> window;
    bool made = false;
    if (auto* label = dynamic_cast<TLabel*>(&control)) {
      window = std::make_unique<LabelWindow>(*label, gdi_);
      made = window->Create("Static", SS_OWNERDRAW, 0, parent, id);
    } else if (auto* shape = dynamic_cast<TShape*>(&control)) {
      window = std::make_unique<ShapeWindow>(*shape, gdi_);
      made = window->Create("Static", SS_OWNERDRAW, 0, parent, id);
    } else if (auto* group_box = dynamic_cast<TGroupBox*>(&control)) {
      auto group = std::make_unique<GroupBoxWindow>(*group_box, gdi_);
      made = group->Create("Button", BS_GROUPBOX, WS_EX_CONTROLPARENT, parent, id) &&
             group->Subclass();
      window = std::move(group);
    } else if (auto* check_box = dynamic_cast<TCheckBox*>(&control)) {
      window = std::make_unique<CheckBoxWindow>(*check_box, gdi_);
      made = window->Create("Button", BS_AUTOCHECKBOX | WS_TABSTOP, 0, parent, id);
    }
    if (!made) return nullptr;
    controls_.push_back(std::move(window));
    return controls_.back().get();
  }

  ControlWindow* Find(HWND handle) const {
    for (const auto& control : controls_) {
      if (control->Handle() == handle) return control.get();
    }
    return nullptr;
  }

  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* self =
          static_cast<FormWindow*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
      self->handle_ = window;
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<FormWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_NCDESTROY) {
      SetWindowLongPtrA(window, GWLP_USERDATA, 0);
      if (self) self->handle_ = nullptr;
    }
    LRESULT result = 0;
    if (self && self->Handle(message, wparam, lparam, result)) return result;
    return DefWindowProcA(window, message, wparam, lparam);
  }

  // True when the message was handled, with its result.
  bool Handle(UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
    switch (message) {
      case WM_CLOSE:
        form_.Close();
        return true;
      case WM_ENDSESSION:
        // The session ends (the user logs off, the system shuts down): close as on WM_CLOSE.
        if (wparam) form_.Close();
        return true;
      case WM_COMMAND:
        // Dialog keys arrive without a control (Escape as IDCANCEL, Enter as IDOK): ignored.
        if (ControlWindow* control = Find(reinterpret_cast<HWND>(lparam));
            control && HIWORD(wparam) == BN_CLICKED) {
          control->Clicked();
        }
        return true;
      case WM_CTLCOLORSTATIC:
      case WM_CTLCOLORBTN:
        if (ControlWindow* control = Find(reinterpret_cast<HWND>(lparam))) {
          const Colours colours = control->ColoursOf();
          auto dc = reinterpret_cast<HDC>(wparam);
          SetTextColor(dc, colours.text);
          SetBkColor(dc, colours.background);
          result = reinterpret_cast<LRESULT>(colours.brush);
          return true;
        }
        return false;
      case WM_DRAWITEM: {
        const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
        if (ControlWindow* control = Find(item.hwndItem)) {
          control->Paint(item.hDC, item.rcItem);
          result = TRUE;
          return true;
        }
        return false;
      }
      case WM_ERASEBKGND: {
        RECT client;
        GetClientRect(handle_, &client);
        FillRect(reinterpret_cast<HDC>(wparam), &client, gdi_.Brush(form_.Color()));
        result = 1;
        return true;
      }
      case WM_ACTIVATE:
        // The focus comes back to the control that had it when the window was left.
        if (LOWORD(wparam) == WA_INACTIVE) {
          HWND focus = GetFocus();
          if (focus && IsChild(handle_, focus)) focus_ = focus;
        }
        return false;
      case WM_SETFOCUS: {
        HWND target = focus_ && IsChild(handle_, focus_)
                          ? focus_
                          : GetNextDlgTabItem(handle_, nullptr, FALSE);
        if (target) SetFocus(target);
        return true;
      }
      default:
        return false;
    }
  }

  TForm& form_;
  GdiCache& gdi_;
  HWND handle_ = nullptr;
  HWND focus_ = nullptr;
  bool placed_ = false;
  std::vector<std::unique_ptr<ControlWindow>> controls_;
};

}  // namespace

COLORREF ColorRef(TColor color) {
  if (color & kSystemColor) return GetSysColor(static_cast<int>(color & 0xFF));
  return static_cast<COLORREF>(color & 0xFFFFFF);
}

GdiCache::~GdiCache() {
  for (const auto& [font, handle] : fonts_) DeleteObject(handle);
  for (const auto& [color, handle] : brushes_) DeleteObject(handle);
}

HFONT GdiCache::Font(const TFont& font) {
  for (const auto& [made, handle] : fonts_) {
    if (made == font) return handle;
  }
  // A negative height asks for the character height, without the internal leading.
  HFONT handle =
      CreateFontA(-font.Height, 0, 0, 0, font.Bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                  static_cast<BYTE>(font.Charset), OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                  DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, font.Name.c_str());
  if (!handle) return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  fonts_.emplace_back(font, handle);
  return handle;
}

HBRUSH GdiCache::Brush(TColor color) {
  if (color & kSystemColor) return GetSysColorBrush(static_cast<int>(color & 0xFF));
  for (const auto& [made, handle] : brushes_) {
    if (made == color) return handle;
  }
  HBRUSH handle = CreateSolidBrush(ColorRef(color));
  if (!handle) return GetSysColorBrush(COLOR_BTNFACE);
  brushes_.emplace_back(color, handle);
  return handle;
}

std::unique_ptr<FormPeer> MakeFormWindow(TForm& form, GdiCache& gdi) {
  return FormWindow::Create(form, gdi);
}

}  // namespace forms::win32
