// The vboard program itself: modes, exit codes, the control socket from outside, and its errors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tools/vboard/control.hpp"

namespace vboard {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int code;
  std::string output;  // stdout and stderr
};

// Runs the vboard binary through the shell with stderr merged into stdout and collects all of it.
// It returns the exit status, or -1 when the process did not exit normally, for instance when a
// signal killed it.
Outcome RunVboard(const std::string& arguments) {
  // The arguments are pasted in unquoted, so the shell splits them; callers quote what must stay
  // together, as the sh -c scripts below do.
  const std::string command = std::string(VBOARD_BINARY) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class VboardCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short sandbox run with --no-board decides for every test. A machine that cannot make a
    // sandbox skips, and any other failure fails the test before its body runs.
    const Outcome probe = RunVboard("sandbox --control " + control + " --no-board -- true");
    if (probe.output.find("sandbox mode is not available") != std::string::npos) {
      GTEST_SKIP() << probe.output;
    }
    ASSERT_EQ(probe.code, 0) << probe.output;
  }

  // The process id keeps test binaries running at the same time from sharing one control socket
  // path.
  const std::string control =
      (std::filesystem::temp_directory_path() / ("vboard-cli-" + std::to_string(::getpid()))).string();
};

TEST_F(VboardCli, SandboxRunsTheCommandInsideAndPassesOnItsExitCode) {
  // The script runs inside the sandbox. It plugs a second device through ctl, checks the default
  // board's uevent in sysfs, the new node hidraw4 and the real /dev/null, then exits with 7, which
  // vboard must return as its own code.
  const Outcome outcome = RunVboard(
      "sandbox --control " + control +
      " -- sh -c '" VBOARD_BINARY " ctl plug mouse vid=0x046d hidraw=4 &&"
      " grep -q HID_ID=0003:0000AAAA:0000EF22 /sys/class/hidraw/hidraw0/device/uevent &&"
      " test -e /dev/hidraw4 && test -e /dev/null && exit 7'");
  EXPECT_EQ(outcome.code, 7) << outcome.output;
  // The control socket is gone once vboard has ended.
  EXPECT_FALSE(std::filesystem::exists(control));
}

TEST_F(VboardCli, ControlledFromOutsideUntilQuit) {
  auto running = std::async(std::launch::async, [&] {
    return RunVboard("sandbox --control " + control + " -- sleep 60");
  });
  ControlClient client(control);
  std::string error = "not started";
  // Tries up to 500 times, 10 ms apart (about 5 s), until the background sandbox answers; an empty
  // error means the call succeeded.
  for (int i = 0; i < 500 && !error.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    error = client.Call("list");
  }
  ASSERT_EQ(error, "");
  std::vector<std::string> lines;
  EXPECT_EQ(client.Call("list", &lines), "");
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 checks only that the line starts with this text.
  EXPECT_EQ(lines[0].rfind("board plugged hidraw0", 0), 0u);

  // A second vboard on the same socket says so instead of stealing it.
  const Outcome second = RunVboard("sandbox --control " + control + " -- true");
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.output.find("another vboard answers on " + control), std::string::npos);

  EXPECT_EQ(client.Call("quit"), "");
  const Outcome ended = running.get();
  // 128 plus the signal number is the shell convention for a command that a signal ended.
  EXPECT_EQ(ended.code, 128 + SIGTERM) << ended.output;  // the command was ended with vboard
}

// A vboard that needs root serves the user who asked for it: the command runs as that user, who
// may open the devices' nodes and owns the control socket.
TEST_F(VboardCli, AsRootTheCommandAndTheNodesBelongToTheUserItServes) {
  // Without root, --user is refused with the usage code 2 before the test skips.
  if (::geteuid() != 0) {
    const Outcome refused = RunVboard("sandbox --user root -- true");
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.output.find("--user needs root"), std::string::npos) << refused.output;
    GTEST_SKIP() << "serving another user needs root";
  }
  const Outcome outcome = RunVboard(
      "sandbox --user nobody --control " + control +
      " -- sh -c 'id -u; stat -c %U \"$VBOARD_CONTROL\"; exec 3<>/dev/hidraw0 && echo opened'");
  EXPECT_EQ(outcome.code, 0) << outcome.output;
  // One line per command: the uid the command runs as, the owner of the control socket, and proof
  // that /dev/hidraw0 opened for reading and writing.
  EXPECT_EQ(outcome.output, "65534\nnobody\nopened\n");
  EXPECT_EQ(RunVboard("sandbox --user no-such-user -- true").code, 2);
}

TEST(VboardCliErrors, SayWhatIsMissing) {
  const Outcome usage = RunVboard("");
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.output.find("usage:"), std::string::npos);
  EXPECT_EQ(RunVboard("sandbox --frobnicate").code, 2);
  EXPECT_EQ(RunVboard("ctl --control /nonexistent/socket list").output,
            "vboard: no vboard answers on /nonexistent/socket: No such file or directory\n");

  struct stat st {};
  // Only where /dev/uhid is absent: kernel mode exits with 1 and points to sandbox mode.
  if (::stat("/dev/uhid", &st) != 0) {
    const Outcome kernel = RunVboard("kernel -- true");
    EXPECT_EQ(kernel.code, 1);
    EXPECT_NE(kernel.output.find("/dev/uhid does not exist"), std::string::npos) << kernel.output;
    EXPECT_NE(kernel.output.find("sandbox mode"), std::string::npos) << kernel.output;
  }
}

}  // namespace
}  // namespace vboard
