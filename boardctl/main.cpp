#include <cstdio>
#include <string>
#include <vector>

#include "boardctl/commands.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Degree signs and names are written as UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
#endif
  // Never destroyed: the signal watcher keeps using it until the process ends.
  static boardctl::Stopper& stopper = *new boardctl::Stopper;
  boardctl::StopOnSignals(stopper);
  return boardctl::Run(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr, stopper);
}
