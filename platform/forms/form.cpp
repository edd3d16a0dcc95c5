/*
 * Builds a form from its stored description and runs its show and close cycle. ReadDescription
 * sets the form's own settings, then creates each component in record order, first from the form's
 * added classes, then from the framework's, parents and configures it, and binds its events by
 * name to published methods. Published fields are filled last, once every component exists. Any
 * fault throws EComponentError. Show makes the backend window only on the first show, and Close
 * hides it.
 */
#include "platform/forms/form.hpp"

#include <string>

#include "platform/forms/application.hpp"

namespace forms {
namespace {

// Names must match exactly; an unknown name gives nullptr, which the caller turns into a failure.
std::unique_ptr<TComponent> CreateFrameworkComponent(std::string_view class_name) {
  if (class_name == "TLabel") return std::make_unique<TLabel>();
  if (class_name == "TShape") return std::make_unique<TShape>();
  if (class_name == "TGroupBox") return std::make_unique<TGroupBox>();
  if (class_name == "TCheckBox") return std::make_unique<TCheckBox>();
  return nullptr;
}

[[noreturn]] void Fail(std::string_view what, std::string_view name) {
  throw EComponentError(std::string(what) + ": " + std::string(name));
}

// Names are compared with SameName and the first match wins; no match throws.
const PublishedMethod& FindMethod(const FormClass& form_class, std::string_view name) {
  for (const PublishedMethod& method : form_class.Methods) {
    if (SameName(method.Name, name)) return method;
  }
  Fail("no published method", name);
}

void BindEvents(TComponent& component, const std::vector<EventBinding>& events,
                const FormClass& form_class) {
  for (const EventBinding& binding : events) {
    const PublishedMethod& method = FindMethod(form_class, binding.Handler);
    // Fails when the event is not one the component has or the method's signature does not suit
    // it.
    if (!component.SetEventHandler(binding.Event, method.Handler)) {
      Fail("event cannot take its handler", std::string(component.Name()) + "." +
                                                std::string(binding.Event) + " = " +
                                                std::string(binding.Handler));
    }
  }
}

// Font and colour go before bounds and caption, and the caption goes last, so the size an
// auto-sized label measures from its caption is not overwritten by the recorded bounds.
void ApplyControlSettings(TControl& control, const ComponentRecord& record) {
  if (record.Font) control.SetFont(*record.Font);
  if (record.Color) control.SetColor(*record.Color);
  if (auto* container = dynamic_cast<TWinControl*>(&control)) {
    container->SetTabOrder(record.TabOrder);
  }
  if (auto* label = dynamic_cast<TLabel*>(&control)) {
    label->SetAlignment(record.Alignment);
    label->SetAutoSize(record.AutoSize);
  }
  // Without a shape record a shape keeps its default brush and pen.
  if (auto* shape = dynamic_cast<TShape*>(&control); shape && record.Shape) {
    shape->SetBrush(record.Shape->Brush);
    shape->SetPen(record.Shape->Pen);
  }
  control.SetBounds(record.Bounds.Left, record.Bounds.Top, record.Bounds.Width,
                    record.Bounds.Height);
  control.SetCaption(std::string(record.Caption));  // an auto-sized label measures it here
}

}  // namespace

TForm::TForm(TApplication& application) : application_(application) {}

// The window goes first: its widgets refer to the controls, which are destroyed after it.
TForm::~TForm() { window_.reset(); }

void TForm::Show() {
  // A second Show of a visible form does nothing, so OnShow runs once per showing. OnShow runs
  // before the window is made, so its changes are there for the first build.
  if (visible_) return;
  if (OnShow) OnShow(this);
  if (!window_) {
    window_ = application_.WindowBackend().CreateWindow(*this);
    AttachPeer(window_.get());
  }
  visible_ = true;
  if (window_) window_->Show();
}

void TForm::Close() {
  // Closing a hidden form does nothing, so the application is terminated at most once for each
  // showing of the main form.
  if (!visible_) return;
  visible_ = false;
  if (window_) window_->Hide();
  if (application_.MainForm() == this) application_.Terminate();
}

bool TForm::SetEventHandler(std::string_view event, const std::any& handler) {
  // Only OnShow is accepted; AssignHandler decides whether the handler's type fits.
  return event == "OnShow" && AssignHandler(OnShow, handler);
}

void TForm::ReadDescription(const FormDescription& description, const FormClass& form_class) {
  const FormRecord& form = description.Form;
  SetName(std::string(form.Name));
  SetFont(form.Font);
  SetColor(form.Color);
  SetBounds(form.Left, form.Top, form.ClientWidth, form.ClientHeight);
  SetCaption(std::string(form.Caption));
  border_icons_ = form.BorderIcons;
  position_ = form.Position;
  BindEvents(*this, form.Events, form_class);

  for (const ComponentRecord& record : description.Components) {
    // A name may not repeat an earlier component's or the form's own.
    if (FindComponent(record.Name) || SameName(record.Name, Name())) {
      Fail("name given twice", record.Name);
    }
    std::unique_ptr<TComponent> created;
    // Class names are compared exactly, and a later entry replaces an earlier one. A form class of
    // the same name as a framework class is used instead of it.
    for (const ComponentClass& added : form_class.Classes) {
      if (added.Name == record.ClassName) created = added.Create();
    }
    if (!created) created = CreateFrameworkComponent(record.ClassName);
    if (!created) Fail("unknown class", record.ClassName);

    TComponent& component = *InsertComponent(std::move(created));
    component.SetName(std::string(record.Name));
    component.SetTag(record.Tag);
    auto* control = dynamic_cast<TControl*>(&component);
    if (control) {
      // Because records are read in order, a parent must be the form or an earlier record. A name
      // that is not a container also fails here.
      TWinControl* parent = SameName(record.Parent, Name())
                                ? this
                                : FindComponent<TWinControl>(record.Parent);
      if (!parent) Fail("no such parent", std::string(record.Name) + " in " +
                                              std::string(record.Parent));
      control->SetParent(parent);
      ApplyControlSettings(*control, record);
    } else if (!record.Parent.empty()) {
      Fail("a non-visual component has no parent", record.Name);
    }
    BindEvents(component, record.Events, form_class);
  }

  // A field fails when its component is missing or not of the field's type.
  for (const PublishedField& field : form_class.Fields) {
    TComponent* component = FindComponent(field.Name);
    if (!component || !field.Assign(component)) Fail("no component for field", field.Name);
  }
}

}  // namespace forms
