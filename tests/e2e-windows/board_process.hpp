// The board program (vboard.exe) as a child of the test, driven through its standard input and
// output. Each board gets an instance name of its own, which the test process takes on (and
// hands to the programs it starts), so parallel tests never see each other's devices.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace e2e_windows {

// "Z:\..." for a path of the Linux file system, which Wine maps to drive Z:.
std::string WindowsPath(const std::string& unix_path);

class BoardProcess {
 public:
  // Starts the board with the device "board" plugged, unless `board_at_start` is false.
  explicit BoardProcess(bool board_at_start);
  ~BoardProcess();  // quits the board program and waits for it
  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;

  bool ok() const { return process_ != nullptr; }
  const std::string& instance() const { return instance_; }
  // Runs a command; gives its error text, empty on "ok". Data lines go to `data`.
  std::string Call(const std::string& command, std::vector<std::string>* data = nullptr);
  // Runs a command and fails the test on an error.
  void Ctl(const std::string& command);
  std::vector<std::string> Leds(const std::string& device = "board");
  // Open handles on the device: connected instances of its pipe.
  int Opens(const std::string& device = "board");
  bool WaitForOpens(int at_least, const std::string& device = "board");
  bool WaitForLeds(std::size_t count, const std::string& device = "board");

 private:
  bool ReadLine(std::string& line);

  std::string instance_;
  HANDLE process_ = nullptr;
  HANDLE to_board_ = nullptr;
  HANDLE from_board_ = nullptr;
  std::string received_;
};

}  // namespace e2e_windows
