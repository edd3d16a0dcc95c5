// The components a form is built of: a small component framework with the vocabulary of the one
// Ketrel was designed on (owners and parents, names, captions, fonts, tags, events).
//
// Components only hold state. The window side of a control is a peer made by the application's
// backend when its form is first shown; a control tells its peer of every change, so controls
// behave the same with or without a window (the headless backend makes none).
//
// Texts (captions, names) are single-byte Latin-1; backends convert them for their platform.
// Everything here runs on the UI thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace forms {

class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// 0x00BBGGRR, or one of the system colours below, which the backend resolves.
using TColor = std::uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor kSystemColor = 0x80000000;
inline constexpr TColor clWindowText = kSystemColor | 0x08;
inline constexpr TColor clBtnFace = kSystemColor | 0x0F;

// The character set a font is asked for in, where the platform picks faces by it: the system's
// own (Default) or Windows-1252 (Ansi).
enum class TFontCharset : std::uint8_t { Ansi = 0, Default = 1 };

struct TFont {
  std::string Name = "MS Sans Serif";
  int Height = 11;  // character height in pixels
  bool Bold = false;
  TColor Color = clWindowText;
  TFontCharset Charset = TFontCharset::Default;

  bool operator==(const TFont&) const = default;
};

enum class TAlignment { taLeftJustify, taCenter, taRightJustify };

struct TBounds {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;

  bool operator==(const TBounds&) const = default;
};

// True when the names are equal, ASCII letters compared without regard to case.
bool SameName(std::string_view a, std::string_view b);

// Anything a form's stored description can create: it has a name and a tag, and belongs to the
// component that owns it, which destroys it.
class TComponent : public TObject {
 public:
  TComponent() = default;
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TComponent* Owner() const { return owner_; }
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

  // Takes ownership; owned components are destroyed in the reverse order of their insertion.
  template <class T>
  T* InsertComponent(std::unique_ptr<T> component) {
    T* raw = component.get();
    Adopt(std::move(component));
    return raw;
  }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index).get(); }

  // The owned component with this name (ASCII case ignored), or null.
  TComponent* FindComponent(std::string_view name) const;
  // The same, null also when it is not a T.
  template <class T>
  T* FindComponent(std::string_view name) const {
    return dynamic_cast<T*>(FindComponent(name));
  }

  // Assigns the handler of the named event; false when there is no such event or the handler is
  // not of the event's type.
  virtual bool SetEventHandler(std::string_view event, const std::any& handler);

 protected:
  // Destroys the owned components now, newest first, rather than after the derived destructors.
  void DestroyComponents();

  // Stores `handler` in `event` when it holds exactly the event's type.
  template <class Event>
  static bool AssignHandler(Event& event, const std::any& handler) {
    const Event* typed = std::any_cast<Event>(&handler);
    if (!typed) return false;
    event = *typed;
    return true;
  }

 private:
  void Adopt(std::unique_ptr<TComponent> component);

  std::string name_;
  TComponent* owner_ = nullptr;
  int tag_ = 0;
  std::vector<std::unique_ptr<TComponent>> components_;
};

class TWinControl;
class TForm;

// The window side of a control, made by a backend. Told of every change of its control.
class ControlPeer {
 public:
  virtual ~ControlPeer() = default;
  virtual void Changed() = 0;
};

// A visible component placed on a parent. Its font and colour are its parent's until it is
// given its own.
class TControl : public TComponent {
 public:
  TWinControl* Parent() const { return parent_; }
  void SetParent(TWinControl* parent);
  // The form this control is on (the form itself for a form), or null.
  TForm* ParentForm();
  const TForm* ParentForm() const;

  // In pixels, relative to the parent's client area.
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int left, int top, int width, int height);

  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption);

  const TFont& Font() const;
  void SetFont(TFont font);
  TColor Color() const;
  void SetColor(TColor color);

  // Backends only: the peer that mirrors this control, or null.
  void AttachPeer(ControlPeer* peer) { peer_ = peer; }

 protected:
  // Tells the peer of a change.
  void Changed();
  // Called when the caption or the font changed.
  virtual void TextChanged() {}

 private:
  TWinControl* parent_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  std::string caption_;
  TFont font_;
  bool parent_font_ = true;
  TColor color_ = clBtnFace;
  bool parent_color_ = true;
  ControlPeer* peer_ = nullptr;
};

// A control that can hold other controls and take part in keyboard navigation.
class TWinControl : public TControl {
 public:
  // The controls whose parent this is, in the order they were placed on it.
  const std::vector<TControl*>& Controls() const { return controls_; }
  // Position in the keyboard (Tab) order among the controls of the same parent.
  int TabOrder() const { return tab_order_; }
  void SetTabOrder(int order) { tab_order_ = order; }
  // The controls from the bottom of the stack to the top: graphic ones in the order they were
  // placed, under the windowed ones, which lie in tab order.
  std::vector<TControl*> StackingOrder() const;

 private:
  friend class TControl;
  std::vector<TControl*> controls_;
  int tab_order_ = 0;
};

// A text on its own background, sized to its caption or of fixed size.
class TLabel : public TControl {
 public:
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment alignment);
  // Sized to its caption, from its left and top, in its font.
  bool AutoSize() const { return auto_size_; }
  void SetAutoSize(bool on);

  // Where the label is painted, in its parent's client area: its bounds, or, for a caption wider
  // than them (in the form's backend's measure), a box of the caption's width placed as the
  // alignment places text (from the left edge, about the centre, up to the right edge) and moved
  // inside the parent where it would stick out. So the whole caption shows wherever the parent
  // has room for it; on a parent too narrow it starts at the parent's left.
  TBounds PaintBounds() const;

 protected:
  void TextChanged() override;

 private:
  void AdjustBounds();

  TAlignment alignment_ = TAlignment::taLeftJustify;
  bool auto_size_ = true;
};

struct TBrush {
  TColor Color = clWhite;
};

struct TPen {
  TColor Color = clBlack;
  int Width = 1;
};

// A rectangle filled with its brush and outlined with its pen.
class TShape : public TControl {
 public:
  const TBrush& Brush() const { return brush_; }
  void SetBrush(TBrush brush);
  const TPen& Pen() const { return pen_; }
  void SetPen(TPen pen);

 private:
  TBrush brush_;
  TPen pen_;
};

// A frame with a caption in its top edge, around the controls placed on it.
class TGroupBox : public TWinControl {};

// A two-state box with a caption. OnClick runs after every change of its state, whether the user
// or the program made it.
class TCheckBox : public TWinControl {
 public:
  bool Checked() const { return checked_; }
  void SetChecked(bool checked);

  TNotifyEvent OnClick;
  bool SetEventHandler(std::string_view event, const std::any& handler) override;

 private:
  bool checked_ = false;
};

}  // namespace forms
