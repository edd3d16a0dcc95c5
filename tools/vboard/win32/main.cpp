// vboard.exe: the virtual demo board for Windows programs (a test stand-in, never shipped).
//
//   vboard.exe [--instance NAME] [--no-board] [--stdio]
//   vboard.exe ctl [--instance NAME] COMMAND...
//
// The first form runs the board: a device named "board" is plugged at start unless --no-board
// is given, and it takes commands on its control pipe until "quit" (and, with --stdio, one per
// line on standard input, answered on standard output, until "quit" or the end of the input).
// The second sends one command to a running board. The instance defaults to $VBOARD_INSTANCE.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/vboard/board.hpp"
#include "tools/vboard/win32/commands.hpp"
#include "tools/vboard/win32/control_pipe.hpp"
#include "tools/vboard/win32/names.hpp"
#include "tools/vboard/win32/pipe_transport.hpp"

namespace {

using namespace vboard::win32;

int Usage() {
  std::fputs("usage: vboard.exe [--instance NAME] [--no-board] [--stdio]\n"
             "       vboard.exe ctl [--instance NAME] COMMAND...\n",
             stderr);
  return 2;
}

int Control(const std::string& instance, const std::string& command) {
  const auto lines = CallBoard(instance, command);
  if (!lines) {
    std::fprintf(stderr, "vboard: no board answers on %s\n", ControlPipeName(instance).c_str());
    return 1;
  }
  for (const auto& line : *lines) std::printf("%s\n", line.c_str());
  return lines->back() == "ok" ? 0 : 1;
}

int RunBoard(const std::string& instance, bool board_at_start, bool stdio) {
  PipeTransport transport(instance);
  vboard::Board board(transport);
  const HANDLE quit = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto on_quit = [quit] { ::SetEvent(quit); };
  ControlPipe control([&](const std::string& command) {
    return Execute(board, transport, command, on_quit);
  });
  if (const std::string error = control.Listen(ControlPipeName(instance)); !error.empty()) {
    std::fprintf(stderr, "vboard: %s\n", error.c_str());
    return 1;
  }
  if (board_at_start) {
    if (const std::string error = board.Plug(vboard::DeviceConfig{}); !error.empty()) {
      std::fprintf(stderr, "vboard: %s\n", error.c_str());
      return 1;
    }
  }
  if (stdio) {
    for (std::string line; ::WaitForSingleObject(quit, 0) != WAIT_OBJECT_0 &&
                           std::getline(std::cin, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::cout << Execute(board, transport, line, on_quit) << std::flush;
    }
  } else {
    ::WaitForSingleObject(quit, INFINITE);
  }
  ::CloseHandle(quit);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance = Instance();
  bool board_at_start = true, stdio = false, ctl = false;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "ctl") == 0) {
    ctl = true;
    ++i;
  }
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--instance" && i + 1 < argc && IsPlainName(argv[i + 1])) {
      instance = argv[++i];
    } else if (option == "--no-board" && !ctl) {
      board_at_start = false;
    } else if (option == "--stdio" && !ctl) {
      stdio = true;
    } else {
      return Usage();
    }
  }
  if (!ctl) return i == argc ? RunBoard(instance, board_at_start, stdio) : Usage();
  if (i == argc) return Usage();
  std::string command;
  for (; i < argc; ++i) command += std::string(command.empty() ? "" : " ") + argv[i];
  return Control(instance, command);
}
