// boardctl.exe against the board stand-in: started as a console program with its standard output
// and error in files, as a script in cmd or PowerShell would run it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "tests/e2e-windows/board_process.hpp"

namespace e2e_windows {
namespace {

using namespace std::chrono_literals;

// code stays -1 when boardctl could not be started.
struct Finished {
  int code = -1;
  std::string out;
  std::string err;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The handle is inheritable so the child can write to it. CREATE_ALWAYS empties any file left
// under the same name by an earlier run.
HANDLE InheritableFile(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs boardctl.exe with `arguments` to its end (or kills it after a minute).
Finished Boardctl(const std::string& arguments) {
  static int next = 0;
  char folder[MAX_PATH];
  ::GetTempPathA(MAX_PATH, folder);
  // The process id and the counter give each run its own pair of files in the temporary folder.
  const std::string base = std::string(folder) + "boardctl-e2e-" +
                           std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(next++);
  const HANDLE out = InheritableFile(base + ".out"), err = InheritableFile(base + ".err");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::string command = "\"" + WindowsPath(BOARDCTL_EXE) + "\" " + arguments;
  PROCESS_INFORMATION process{};
  Finished finished;
  if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
    // A run killed after the minute reports exit code 255.
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, 255);
      ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    finished.code = static_cast<int>(code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
  ::CloseHandle(out);
  ::CloseHandle(err);
  // The files are read only after the child has ended and the test's handles are closed, so all
  // the output is in them.
  finished.out = FileText(base + ".out");
  finished.err = FileText(base + ".err");
  ::DeleteFileA((base + ".out").c_str());
  ::DeleteFileA((base + ".err").c_str());
  return finished;
}

// Runs boardctl while `send` runs every 50 ms, for a command that ends once reports came.
Finished BoardctlWhileSending(const std::string& arguments, const std::function<void()>& send) {
  // The lambda captures by reference, which holds because get() waits for it before the function
  // returns. send runs on this thread between the waits.
  auto run = std::async(std::launch::async, [&] { return Boardctl(arguments); });
  while (run.wait_for(50ms) != std::future_status::ready) send();
  return run.get();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The exit codes this test expects are 69 with no board, 0 for a listing, 64 for two matching
// boards and for an unknown option, and 77 for the board another program holds. The locked board
// never receives an LED report.
TEST(Boardctl, ListsBoardsWithTheirStateAndExitCodes) {
  BoardProcess board(false);
  ASSERT_TRUE(board.ok());
  const Finished none = Boardctl("list");
  EXPECT_EQ(none.code, 69);
  EXPECT_TRUE(Has(none.err, "no board attached")) << none.err;

  board.Ctl("plug board hidraw=0");
  board.Ctl("plug locked refuse hidraw=1");
  const Finished list = Boardctl("list -o json");
  EXPECT_EQ(list.code, 0) << list.err;
  std::istringstream lines(list.out);
  std::string first, second, more;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, more)) << list.out;
  // In the C++ literal, eight backslashes make four characters, which is the JSON escape of two.
  // So this matches a path that begins \\.\pipe\vboard# in the output.
  EXPECT_TRUE(Has(first, "\"format_version\":1,\"path\":\"\\\\\\\\.\\\\pipe\\\\vboard#")) << first;
  EXPECT_TRUE(Has(first, "\"port\":\"board\"") && Has(first, "\"state\":\"ready\"")) << first;
  EXPECT_TRUE(Has(second, "\"port\":\"locked\"") && Has(second, "\"state\":\"no permission\""))
      << second;

  const Finished ambiguous = Boardctl("leds all=off");
  EXPECT_EQ(ambiguous.code, 64);
  EXPECT_TRUE(Has(ambiguous.err, "2 boards match")) << ambiguous.err;
  EXPECT_EQ(Boardctl("--port locked leds all=off").code, 77);
  const Finished doctor = Boardctl("doctor --port locked");
  EXPECT_EQ(doctor.code, 77);
  EXPECT_TRUE(Has(doctor.out, "another program holds the board exclusively")) << doctor.out;
  EXPECT_TRUE(board.Leds("locked").empty());
  EXPECT_EQ(Boardctl("list --bogus").code, 64);
}

TEST(Boardctl, StatusWatchAndLedsOnTheBoard) {
  BoardProcess board(true);
  ASSERT_TRUE(board.ok());
  const Finished status = BoardctlWhileSending("status --timeout 20", [&] {
    board.Ctl("temp board -16");
    board.Ctl("buttons board 0x15");
  });
  EXPECT_EQ(status.code, 0) << status.err;
  // The expected line shows -16 as raw 65520 (65536 - 16) and as -1.0 (-16 / 16), with the degree
  // sign as the UTF-8 bytes C2 B0. Either line ending is accepted.
  EXPECT_TRUE(Has(status.out, "  temperature  -1.0 \xC2\xB0" "C  raw 65520\r\n") ||
              Has(status.out, "  temperature  -1.0 \xC2\xB0" "C  raw 65520\n"))
      << status.out;
  // 0x15 is binary 010101, so buttons 1, 3 and 5 come out up and 2, 4 and 6 come out down.
  EXPECT_TRUE(Has(status.out, "1 up  2 down  3 up  4 down  5 up  6 down")) << status.out;
  EXPECT_TRUE(Has(status.out, "LEDs         unknown")) << status.out;

  const Finished watch =
      BoardctlWhileSending("watch -o json --count 3", [&] { board.Ctl("temp board 400"); });
  EXPECT_EQ(watch.code, 0) << watch.err;
  std::istringstream lines(watch.out);
  int count = 0;
  // Every line must carry the 400 reading, which is 25.0 as 400 / 16. The loop also counts the
  // lines, so exactly 3 are required.
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(Has(line, "\"kind\":\"temperature\",\"celsius\":25.0,\"raw\":400,"
                          "\"bytes\":\"00 01 90 01\"}"))
        << line;
  }
  EXPECT_EQ(count, 3) << watch.out;

  EXPECT_EQ(Boardctl("leds all=off 2=on 4=on").code, 0);
  EXPECT_EQ(Boardctl("leds 7=on").code, 64);
  // 2=on and 4=on set bits 1 and 3, giving 0x0a. The rejected 7=on adds no report, so exactly one
  // report arrives.
  EXPECT_EQ(board.Leds(), std::vector<std::string>{"00 0a"});
}

}  // namespace
}  // namespace e2e_windows
