// Runs inside the guest as the test's driver: makes the board as a real kernel HID device with
// the virtual board's uhid transport, starts the client (argv[1]) and paces it (see
// exchange.hpp), sends the input reports, checks the LED reports the kernel hands back, unplugs,
// and prints the verdict on the console.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/qemu/exchange.hpp"
#include "tools/vboard/uhid_transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Generous: the guest runs under software emulation on a busy machine.
constexpr auto kStepTimeout = std::chrono::seconds(20);

class Client {
 public:
  explicit Client(const char* path) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid_, path, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~Client() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  bool started() const { return pid_ > 0; }

  // True when the client's next line is `line`, within the step's time.
  bool Expect(const std::string& line) {
    const auto deadline = Clock::now() + kStepTimeout;
    std::string got;
    char c = 0;
    while (Clock::now() < deadline) {
      pollfd fd = {out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      if (::read(out_, &c, 1) != 1) return false;  // the client has ended
      if (c == '\n') return got == line;
      got += c;
    }
    return false;
  }
  bool Say(const std::string& line) {
    const std::string text = line + '\n';
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The client's exit code, or -1 when it did not end in time or was killed.
  int Wait() {
    const auto deadline = Clock::now() + kStepTimeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -1;
      ::usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Output reports as the board received them, in order.
class Outputs {
 public:
  void Add(vboard::Bytes report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    arrived_.notify_all();
  }
  std::vector<vboard::Bytes> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kStepTimeout, [&] { return reports_.size() >= count; });
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<vboard::Bytes> reports_;
};

int Fail(const std::string& what) {
  std::cout << "qemu-hid-verdict: fail: " << what << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qemu_test;
  if (argc != 2) return Fail("usage: uhid_board CLIENT");
  ::signal(SIGPIPE, SIG_IGN);  // a client that died is reported, not fatal
  if (const std::string problem = vboard::KernelProblem(); !problem.empty()) return Fail(problem);

  Outputs outputs;
  vboard::UhidTransport transport;
  transport.SetOutputSink([&](vboard::Serial, vboard::Bytes report) { outputs.Add(std::move(report)); });
  const vboard::Serial board = 1;
  int hidraw = -1;
  if (const std::string error = transport.Attach(board, vboard::DeviceConfig{}, hidraw); !error.empty()) {
    return Fail(error);
  }
  std::cout << "board: /dev/hidraw" << hidraw << std::endl;

  Client client(argv[1]);
  if (!client.started()) return Fail("the client does not start");
  if (!client.Expect("open")) return Fail("the client did not open the board");
  for (const InputReport& report : kInputs) {
    if (!transport.Deliver(board, vboard::Bytes(report.begin(), report.end()))) {
      return Fail("an input report was not sent");
    }
  }
  if (!client.Expect("written")) return Fail("the client did not read and write its reports");

  std::vector<vboard::Bytes> expected;
  for (std::uint8_t leds : kLeds) expected.push_back({0x00, leds});
  const std::vector<vboard::Bytes> received = outputs.WaitFor(expected.size());
  if (received != expected) {
    std::string text;
    for (const auto& report : received) text += " [" + vboard::ToHex(report) + "]";
    return Fail("LED reports received:" + (text.empty() ? std::string(" none") : text));
  }

  transport.Detach(board);
  if (!client.Say("unplugged")) return Fail("the client is gone before the unplug");
  if (const int code = client.Wait(); code != 0) {
    return Fail("the client ended with " + std::to_string(code));
  }
  std::cout << kVerdictPass << std::endl;
  return 0;
}
