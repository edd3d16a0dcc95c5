/*
 * A backend with no windows: Wake sets a flag under the mutex that WaitMessage blocks on and then
 * clears, so several Wake calls before one wait count once, and text is measured by a fixed rule
 * per character.
 */
#include <condition_variable>
#include <mutex>

#include "platform/forms/backend.hpp"

namespace forms {
namespace {

class HeadlessBackend final : public Backend {
 public:
  void Wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wake_.notify_one();
  }

  void WaitMessage() override {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

  void ProcessMessages() override {}

  std::unique_ptr<FormPeer> CreateWindow(TForm&) override { return nullptr; }

  TSize TextExtent(const TFont& font, std::string_view text) override {
    // Height 13 gives (13 + 1) / 2 = 7 per character, so "abc" measures 21 by 15.
    return {static_cast<int>(text.size()) * ((font.Height + 1) / 2), font.Height + 2};
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<Backend> MakeHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace forms
