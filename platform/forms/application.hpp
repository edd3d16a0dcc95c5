// The application object: owns the forms, runs the message loop and serves the UI thread's
// invoker (platform/ui/ui_invoker.hpp), through which other threads hand calls to it.
#pragma once

#include <memory>
#include <utility>

#include "platform/forms/backend.hpp"
#include "platform/forms/components.hpp"
#include "platform/forms/form.hpp"
#include "platform/ui/ui_invoker.hpp"

namespace forms {

class TApplication : public TComponent {
 public:
  // Made on the thread that becomes the UI thread.
  explicit TApplication(std::unique_ptr<Backend> backend);
  // Shuts the invoker down first, so that no thread stays waiting on a loop that is gone, then
  // destroys the forms.
  ~TApplication() override;

  // Creates a form owned by the application; the first one becomes the main form.
  template <class T, class... Args>
  T* CreateForm(T*& reference, Args&&... args) {
    reference = InsertComponent(std::make_unique<T>(*this, std::forward<Args>(args)...));
    if (!main_form_) main_form_ = reference;
    return reference;
  }
  TForm* MainForm() const { return main_form_; }

  // Shows the main form and handles messages until the application is terminated, then shuts
  // the invoker down: calls handed over later are dropped.
  void Run();
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }

  // Handles pending window events and handed-over calls without waiting.
  void ProcessMessages();

  // The 32x32 XPM image that windows show as their icon; null for none. Windows shows the
  // program's icon resource 1 instead, as its shell does.
  void SetIcon(const char* const* xpm) { icon_ = xpm; }
  const char* const* Icon() const { return icon_; }

  ui::UiInvoker& Invoker() { return invoker_; }
  Backend& WindowBackend() { return *backend_; }

 private:
  std::unique_ptr<Backend> backend_;
  ui::UiInvoker invoker_;
  TForm* main_form_ = nullptr;
  bool terminated_ = false;
  const char* const* icon_ = nullptr;
};

}  // namespace forms
