/*
 * Keeps component ownership, the parent chain that fonts, colours and the owning form come
 * through, and label sizing measured by the form's backend; setters of visible state end in
 * Changed(), which tells an attached peer.
 */
#include "platform/forms/components.hpp"

#include <algorithm>
#include <utility>

#include "platform/forms/application.hpp"
#include "platform/forms/form.hpp"

namespace forms {
namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

TComponent::~TComponent() { DestroyComponents(); }

// Pops from the back so the newest goes first; each pop runs that component's destructor, which
// empties its own list likewise.
void TComponent::DestroyComponents() {
  while (!components_.empty()) components_.pop_back();
}

void TComponent::Adopt(std::unique_ptr<TComponent> component) {
  component->owner_ = this;
  components_.push_back(std::move(component));
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  // An empty name matches nothing, not even a component that was never named.
  if (name.empty()) return nullptr;
  for (const auto& component : components_) {
    if (SameName(component->Name(), name)) return component.get();
  }
  return nullptr;
}

bool TComponent::SetEventHandler(std::string_view, const std::any&) { return false; }

void TControl::SetParent(TWinControl* parent) {
  // Reparenting to the same parent must not add the control to its controls_ a second time.
  if (parent == parent_) return;
  if (parent_) std::erase(parent_->controls_, this);
  parent_ = parent;
  if (parent_) parent_->controls_.push_back(this);
  TextChanged();  // the font may come from the new parent
  Changed();
}

TForm* TControl::ParentForm() {
  return const_cast<TForm*>(std::as_const(*this).ParentForm());
}

const TForm* TControl::ParentForm() const {
  const TControl* control = this;
  while (control->parent_) control = control->parent_;
  // Walks to the topmost parent; when that top is not a form, the result is null.
  return dynamic_cast<const TForm*>(control);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Changed();
}

void TControl::SetCaption(std::string caption) {
  if (caption == caption_) return;
  caption_ = std::move(caption);
  TextChanged();
  Changed();
}

const TFont& TControl::Font() const {
  // Inherited only while no own font was set and a parent exists; an unparented control falls back
  // to its own font_.
  return parent_font_ && parent_ ? parent_->Font() : font_;
}

void TControl::SetFont(TFont font) {
  font_ = std::move(font);
  parent_font_ = false;
  TextChanged();
  Changed();
}

TColor TControl::Color() const { return parent_color_ && parent_ ? parent_->Color() : color_; }

void TControl::SetColor(TColor color) {
  color_ = color;
  parent_color_ = false;
  Changed();
}

void TControl::Changed() {
  // Without a peer (before the form is shown, or headless) a change only updates state.
  if (peer_) peer_->Changed();
}

std::vector<TControl*> TWinControl::StackingOrder() const {
  std::vector<TControl*> graphic;
  std::vector<TWinControl*> windowed;
  for (TControl* control : controls_) {
    if (auto* win_control = dynamic_cast<TWinControl*>(control)) {
      windowed.push_back(win_control);
    } else {
      graphic.push_back(control);
    }
  }
  // A stable sort keeps placement order among windowed controls of equal TabOrder.
  std::ranges::stable_sort(windowed, {}, &TWinControl::TabOrder);
  graphic.insert(graphic.end(), windowed.begin(), windowed.end());
  return graphic;
}

void TLabel::SetAlignment(TAlignment alignment) {
  alignment_ = alignment;
  Changed();
}

void TLabel::SetAutoSize(bool on) {
  auto_size_ = on;
  AdjustBounds();
  Changed();
}

TBounds TLabel::PaintBounds() const {
  TBounds bounds{Left(), Top(), Width(), Height()};
  const TForm* form = ParentForm();
  // An autosized label already fits its caption, and without a form there is no backend to measure
  // with.
  if (auto_size_ || !form) return bounds;
  const int text_width = form->Application().WindowBackend().TextExtent(Font(), Caption()).Width;
  if (text_width <= Width()) return bounds;
  // Example: width 50, text 80: centred moves Left 15 to the left so the text's centre stays put;
  // right-justified moves it 30.
  if (alignment_ == TAlignment::taCenter) bounds.Left -= (text_width - Width()) / 2;
  if (alignment_ == TAlignment::taRightJustify) bounds.Left -= text_width - Width();
  bounds.Width = text_width;
  if (const TControl* parent = Parent()) {
    bounds.Width = std::min(bounds.Width, parent->Width());
    // Example: parent 100 wide, box at Left 90 with width 40: clamped to Left 60. Width is capped
    // first, so for a parent of width zero or more the upper bound is zero or more.
    bounds.Left = std::clamp(bounds.Left, 0, parent->Width() - bounds.Width);
  }
  return bounds;
}

void TLabel::TextChanged() { AdjustBounds(); }

void TLabel::AdjustBounds() {
  if (!auto_size_) return;
  TForm* form = ParentForm();
  // Not yet on a form: SetParent calls TextChanged again, which sizes it then.
  if (!form) return;
  const TSize extent = form->Application().WindowBackend().TextExtent(Font(), Caption());
  SetBounds(Left(), Top(), extent.Width, extent.Height);
}

void TShape::SetBrush(TBrush brush) {
  brush_ = brush;
  Changed();
}

void TShape::SetPen(TPen pen) {
  pen_ = pen;
  Changed();
}

void TCheckBox::SetChecked(bool checked) {
  // Setting the same state runs no OnClick; otherwise the peer is told before the handler runs.
  if (checked == checked_) return;
  checked_ = checked;
  Changed();
  if (OnClick) OnClick(this);
}

bool TCheckBox::SetEventHandler(std::string_view event, const std::any& handler) {
  // Only "OnClick" is known, and the handler must hold exactly a TNotifyEvent.
  return event == "OnClick" && AssignHandler(OnClick, handler);
}

}  // namespace forms
