// Forms and their stored descriptions.
//
// A form class keeps its layout as data: a FormDescription of component records (class, parent,
// geometry, caption, font, colour, ...), with events bound to the form's methods by name. The
// form's constructor reads it: every component is created, owned by the form and configured,
// then the form's published fields receive their components, as in
//
//   TForm1::TForm1(TApplication& app) : TForm(app) {
//     ReadDescription(kDescription, {.Fields = {Field("Label1", Label1)},
//                                    .Methods = {Method("FormShow", this, &TForm1::FormShow)}});
//   }
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/forms/backend.hpp"
#include "platform/forms/components.hpp"

namespace forms {

class TApplication;

// A fault in a stored description: an unknown class, parent, event or handler, a name given
// twice, a field without its component.
class EComponentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TPosition { poDesigned, poScreenCenter };

struct TBorderIcons {
  bool SystemMenu = true;  // the window menu and the close button
  bool Minimize = true;
  bool Maximize = true;
};

// `Event` of the component is bound to the form's published method `Handler`.
struct EventBinding {
  std::string_view Event{};
  std::string_view Handler{};
};

struct ShapeRecord {
  TBrush Brush{};
  TPen Pen{};
};

// One component of a description. Settings that do not apply to the component's class are not
// looked at; a control without its own font or colour takes its parent's.
struct ComponentRecord {
  std::string_view Name{};
  std::string_view ClassName{};
  std::string_view Parent{};  // the form or an earlier container; empty when non-visual
  TBounds Bounds{};
  std::string_view Caption{};
  std::optional<TFont> Font{};
  std::optional<TColor> Color{};
  TAlignment Alignment = TAlignment::taLeftJustify;
  bool AutoSize = false;
  int Tag = 0;
  int TabOrder = 0;
  std::optional<ShapeRecord> Shape{};
  std::vector<EventBinding> Events{};
};

struct FormRecord {
  std::string_view Name{};
  std::string_view Caption{};
  int Left = 0;  // where a poDesigned form is shown
  int Top = 0;
  int ClientWidth = 0;
  int ClientHeight = 0;
  TColor Color = clBtnFace;
  TFont Font{};
  TBorderIcons BorderIcons{};
  TPosition Position = TPosition::poDesigned;
  std::vector<EventBinding> Events{};
};

// Components are created in the order of their records.
struct FormDescription {
  FormRecord Form{};
  std::vector<ComponentRecord> Components{};
};

// A field of the form that receives the component of its name.
struct PublishedField {
  std::string_view Name;
  std::function<bool(TComponent*)> Assign;  // false when the component is not of the field's type
};

template <class T>
PublishedField Field(std::string_view name, T*& field) {
  return {name, [&field](TComponent* component) {
            field = dynamic_cast<T*>(component);
            return field != nullptr;
          }};
}

// A method of the form that events can be bound to, as the event type of its own signature.
struct PublishedMethod {
  std::string_view Name;
  std::any Handler;
};

template <class Form, class R, class... Args>
PublishedMethod Method(std::string_view name, Form* form, R (Form::*method)(Args...)) {
  return {name, std::function<R(Args...)>(std::bind_front(method, form))};
}

// A class the form adds to the framework's own (TLabel, TShape, TGroupBox, TCheckBox).
struct ComponentClass {
  std::string_view Name;
  std::function<std::unique_ptr<TComponent>()> Create;
};

struct FormClass {
  std::vector<PublishedField> Fields{};
  std::vector<PublishedMethod> Methods{};
  std::vector<ComponentClass> Classes{};
};

// A top-level window of fixed size with a single border. Its bounds are its client area: Left and
// Top on the screen, Width and Height the client size; the frame around it is the window
// manager's, with the buttons of its BorderIcons.
class TForm : public TWinControl {
 public:
  explicit TForm(TApplication& application);
  ~TForm() override;

  TApplication& Application() const { return application_; }

  int ClientWidth() const { return Width(); }
  int ClientHeight() const { return Height(); }
  TPosition Position() const { return position_; }
  const TBorderIcons& BorderIcons() const { return border_icons_; }

  // Runs OnShow, then makes the window (on the first show) and shows it.
  void Show();
  // Hides the window; closing the application's main form terminates the application.
  void Close();
  bool Visible() const { return visible_; }

  TNotifyEvent OnShow;
  bool SetEventHandler(std::string_view event, const std::any& handler) override;

 protected:
  // Builds the form from `description`, with the fields, methods and classes of `form_class`.
  // Throws EComponentError on a fault in either.
  void ReadDescription(const FormDescription& description, const FormClass& form_class);

 private:
  TApplication& application_;
  TPosition position_ = TPosition::poDesigned;
  TBorderIcons border_icons_;
  bool visible_ = false;
  std::unique_ptr<FormPeer> window_;
};

}  // namespace forms
