// Tests that need the sandbox run inside one: the whole test process enters it before the first
// test (a private mount namespace over /sys and /dev, FUSE hidraw nodes), or every test is
// skipped with the reason when this machine cannot make one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/vboard/board.hpp"
#include "tools/vboard/sandbox.hpp"

namespace vboard {

class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static Board* board();
  static const std::string& problem();

 private:
  SandboxPaths paths_;
  std::unique_ptr<SandboxTransport> transport_;
  std::unique_ptr<Board> board_;
};

// Gives each test the sandbox's board, and unplugs and forgets its devices afterwards.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Board& board() { return *SandboxEnvironment::board(); }
};

}  // namespace vboard
