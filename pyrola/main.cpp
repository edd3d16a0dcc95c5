#include <cstdlib>

#include "platform/gadgets/gadgets.hpp"
#include "pyrola/pyrola.hpp"

int main() {
  // Both live until the process ends: the reader thread is neither stopped nor waited for, and
  // may still be inside a read when the window closes.
  auto* toolkit = gadgets::MakePlatformToolkit().release();
  auto* pyrola = new pyrola::Pyrola(*toolkit);
  const int exit_code = pyrola->Run();
  // _Exit runs no destructors of statics that the reader thread may still be using.
  std::_Exit(exit_code);
}
