/*
 * Sets up one sandbox for the whole test binary through a gtest global environment. SetUp enters
 * the sandbox, starts the transport and builds the board, and keeps the text of any failure in
 * entry_problem. Tests reach the board through static accessors, and SandboxTest skips when there
 * is no board.
 */
#include "tests/unit/vboard/sandbox_fixture.hpp"

namespace vboard {
namespace {

// Set during static initialisation, so the static board() can reach the instance that gtest runs.
SandboxEnvironment* environment = nullptr;
std::string entry_problem;

// Registered before main() runs; gtest owns it from then on.
[[maybe_unused]] auto* const registered =
    ::testing::AddGlobalTestEnvironment(environment = new SandboxEnvironment);

}  // namespace

void SandboxEnvironment::SetUp() {
  // Called before any test, while the process still has one thread.
  entry_problem = EnterSandbox(paths_);
  if (!entry_problem.empty()) return;
  transport_ = std::make_unique<SandboxTransport>(paths_);
  entry_problem = transport_->Start();
  // A transport that fails to start is dropped, so board_ stays null and every SandboxTest skips
  // with this text.
  if (!entry_problem.empty()) {
    transport_.reset();
    return;
  }
  board_ = std::make_unique<Board>(*transport_);
}

void SandboxEnvironment::TearDown() {
  board_.reset();
  transport_.reset();
  LeaveSandbox(paths_);
}

Board* SandboxEnvironment::board() { return environment->board_.get(); }
const std::string& SandboxEnvironment::problem() { return entry_problem; }

void SandboxTest::SetUp() {
  if (SandboxEnvironment::board() == nullptr) {
    GTEST_SKIP() << "no sandbox on this machine: " << SandboxEnvironment::problem();
  }
}

void SandboxTest::TearDown() {
  if (SandboxEnvironment::board() == nullptr) return;
  // Removing every device after each test gives the next test an empty board, so its first plug
  // gets hidraw0 again.
  for (const auto& device : board().Devices()) board().Remove(device.config.name);
}

}  // namespace vboard
