/*
 * Serves handed-over calls between message waits; the invoker wakes the backend, so a waiting loop
 * returns for them.
 */
#include "platform/forms/application.hpp"

namespace forms {

TApplication::TApplication(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)), invoker_([target = backend_.get()] { target->Wake(); }) {
  backend_->ServeHandOversWith([this] { invoker_.RunPending(); });
}

TApplication::~TApplication() {
  invoker_.Shutdown();
  DestroyComponents();
}

void TApplication::Run() {
  if (main_form_) main_form_->Show();
  while (!terminated_) {
    invoker_.RunPending();
    // A call just run may have called Terminate(); this avoids one more wait.
    if (terminated_) break;
    backend_->WaitMessage();
  }
  invoker_.Shutdown();
}

void TApplication::ProcessMessages() {
  backend_->ProcessMessages();
  invoker_.RunPending();
}

}  // namespace forms
