// The board program's control channel for other processes: a message-mode pipe on which each
// client sends one command line as one message and gets the whole answer as one message (what
// CallNamedPipe does). The stand-in DLLs ask it for the device list; `vboard.exe ctl` sends
// commands by hand.
//
// Threads: one thread of its own serves the clients one after another; it always keeps an
// instance listening, so a client that comes while another is served waits instead of finding
// no board. The destructor stops it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

namespace vboard::win32 {

class ControlPipe {
 public:
  using Serve = std::function<std::string(const std::string& command)>;

  explicit ControlPipe(Serve serve);
  ~ControlPipe();
  ControlPipe(const ControlPipe&) = delete;
  ControlPipe& operator=(const ControlPipe&) = delete;

  // Gives an error text, empty once clients can connect. Fails when another board program
  // serves the name.
  std::string Listen(const std::string& name);

 private:
  HANDLE NewInstance(bool first);
  void Run(HANDLE listening);
  void ServeClient(HANDLE pipe);
  // Waits for an overlapped operation; false when it failed, the board stops or time is up.
  bool Finish(HANDLE pipe, OVERLAPPED& op, DWORD& count, DWORD timeout_ms);

  const Serve serve_;
  std::string name_;
  HANDLE stop_;
  std::thread thread_;
};

}  // namespace vboard::win32
