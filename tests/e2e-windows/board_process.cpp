/*
 * Runs the board program as a child process and talks to it one line at a time. Each command goes
 * down one pipe, and answer lines come back up the other until an "ok" or "error: ..." line ends
 * them. Call is the way in for every command; Ctl, Leds and Opens wrap it, and the Wait functions
 * poll those through WaitUntil. ReadLine keeps unread bytes in received_ between calls, so a line
 * split across reads, or several lines in one read, still come out whole.
 */
#include "tests/e2e-windows/board_process.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/wait_until.hpp"

namespace e2e_windows {

std::string WindowsPath(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

BoardProcess::BoardProcess(bool board_at_start) {
  static std::atomic<int> boards{0};
  // The process id keeps names apart across test processes, and the counter keeps them apart
  // across boards of one process. The variable is set in the test's own environment, which
  // programs it starts later inherit.
  instance_ = "test" + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(++boards);
  ::SetEnvironmentVariableA("VBOARD_INSTANCE", instance_.c_str());

  // Both pipes are created inheritable so the child can take its ends. The test's ends are then
  // made non-inheritable, because a child holding the write end of its own input would never see
  // that input end.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE board_in = nullptr, board_out = nullptr;
  if (!::CreatePipe(&board_in, &to_board_, &inherit, 0) ||
      !::CreatePipe(&from_board_, &board_out, &inherit, 0)) {
    ADD_FAILURE() << "no pipes for the board program";
    return;
  }
  ::SetHandleInformation(to_board_, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(from_board_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = board_in;
  startup.hStdOutput = board_out;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  std::string command = "\"" + WindowsPath(VBOARD_EXE) + "\" --stdio";
  if (!board_at_start) command += " --no-board";
  PROCESS_INFORMATION info{};
  if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &info)) {
    process_ = info.hProcess;
    ::CloseHandle(info.hThread);
  } else {
    ADD_FAILURE() << "cannot start " << command << ": error " << ::GetLastError();
  }
  ::CloseHandle(board_in);
  ::CloseHandle(board_out);
  // The first answer also says that the board is set up.
  if (process_ != nullptr && !Call("list").empty()) {
    ADD_FAILURE() << "the board program does not answer";
  }
}

BoardProcess::~BoardProcess() {
  if (process_ != nullptr) {
    Call("quit");
    if (::WaitForSingleObject(process_, test_support::kPatienceMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the board program does not quit";
      ::TerminateProcess(process_, 1);
    }
    ::CloseHandle(process_);
  }
  for (HANDLE pipe : {to_board_, from_board_}) {
    if (pipe != nullptr) ::CloseHandle(pipe);
  }
}

// Returns one line from received_ and reads more only when no newline is buffered. A trailing
// carriage return is dropped, so "ok\r\n" gives "ok". It returns false once the pipe yields
// nothing, as happens when the board program has ended.
bool BoardProcess::ReadLine(std::string& line) {
  for (;;) {
    if (const auto end = received_.find('\n'); end != std::string::npos) {
      line = received_.substr(0, end);
      received_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    char chunk[4096];
    DWORD count = 0;
    if (!::ReadFile(from_board_, chunk, sizeof chunk, &count, nullptr) || count == 0) return false;
    received_.append(chunk, count);
  }
}

// An empty result means success; any other text is an error, whether it came from the board or
// from this side. Data lines are dropped when `data` is null.
std::string BoardProcess::Call(const std::string& command, std::vector<std::string>* data) {
  if (process_ == nullptr) return "the board program does not run";
  const std::string line = command + "\n";
  DWORD written = 0;
  if (!::WriteFile(to_board_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    return "the board program does not take commands";
  }
  for (std::string answer; ReadLine(answer);) {
    if (answer == "ok") return {};
    if (answer.rfind("error: ", 0) == 0) return answer.substr(7);
    if (data != nullptr) data->push_back(answer);
  }
  return "the board program ended";
}

void BoardProcess::Ctl(const std::string& command) {
  const std::string error = Call(command);
  EXPECT_TRUE(error.empty()) << command << ": " << error;
}

std::vector<std::string> BoardProcess::Leds(const std::string& device) {
  std::vector<std::string> reports;
  const std::string error = Call("leds " + device, &reports);
  EXPECT_TRUE(error.empty()) << error;
  return reports;
}

int BoardProcess::Opens(const std::string& device) {
  std::vector<std::string> lines;
  Call("list", &lines);
  for (const std::string& line : lines) {
    // The trailing space keeps "board" from matching a device such as "board2". A device that is
    // not listed, or any error from Call, gives 0.
    if (line.rfind(device + " ", 0) != 0) continue;
    if (const auto at = line.find(" opens="); at != std::string::npos) {
      return std::stoi(line.substr(at + 7));
    }
  }
  return 0;
}

bool BoardProcess::WaitForOpens(int at_least, const std::string& device) {
  return test_support::WaitUntil([&] { return Opens(device) >= at_least; });
}

bool BoardProcess::WaitForLeds(std::size_t count, const std::string& device) {
  return test_support::WaitUntil([&] { return Leds(device).size() >= count; });
}

}  // namespace e2e_windows
