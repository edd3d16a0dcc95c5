// boardctl against the virtual board: the whole test process runs inside the board's sandbox,
// and each test starts the real program there, as a user does from a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/unit/vboard/sandbox_fixture.hpp"

namespace vboard {
namespace {

using namespace std::chrono_literals;

// A boardctl process: its standard output read line by line as it comes, its standard error
// kept in a file.
class Boardctl {
 public:
  // Starts boardctl at once through bash -c, so the arguments may hold shell syntax such as a
  // pipeline. Standard output goes through a pipe read by Line, standard error goes to a file read
  // by Errors. If the pipe cannot be made, nothing starts and pid_ and out_ stay -1.
  explicit Boardctl(const std::string& arguments) : err_path_(ErrPath()) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The child: fd 1 becomes the pipe's write end, and fd 2 a fresh file, before the exec. Both
    // pipe ends carry O_CLOEXEC, so only these copies reach boardctl.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      // BOARDCTL_BINARY is a string literal joined at compile time. With "exec", bash replaces
      // itself by a simple command, so pid_ is boardctl's own pid and Signal and Wait reach it
      // directly.
      const std::string command = "exec " BOARDCTL_BINARY " " + arguments;
      ::execl("/bin/bash", "bash", "-c", command.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end was closed just above. Without that, read would never see
    // end of file after the child exits, and Line would only ever end at its deadline.
    out_ = out[0];
  }
  // A process whose exit code was never collected is killed and reaped here, so no test leaves a
  // running boardctl behind. The error file is removed in every case.
  ~Boardctl() {
    if (!code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    if (out_ >= 0) ::close(out_);
    ::unlink(err_path_.c_str());
  }

  // The next line of standard output, or nothing at the deadline or the end of the output.
  std::optional<std::string> Line(std::chrono::milliseconds timeout = 5s) {
    // Lines already in buffer_ are handed out before polling again. For example, a chunk "a\nb"
    // gives "a" now and keeps "b" until its newline arrives. A last piece without a newline at end
    // of output is never returned.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{out_, POLLIN, 0};
      // The deadline is checked before poll because a negative timeout would make poll wait
      // forever. A timeout or an error of poll both end in nothing.
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // Zero is end of output: every writer has exited or closed its end.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Checks with WNOHANG every 10 ms until the deadline. The code is kept in code_ because a reaped
  // pid cannot be waited for again. Death by a signal maps to 128 plus its number, as shells
  // report it: SIGKILL gives 137.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() > deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return code_;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // Reads whatever the file holds so far, so it also works while the process still runs.
  std::string Errors() const {
    std::ifstream in(err_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // The pid and a counter together give each Boardctl of this process its own file.
  static std::string ErrPath() {
    static int next = 0;
    return "/tmp/boardctl-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  }
  std::string err_path_;
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> code_;
};

// code is -1 when the process did not end within RunToEnd's wait.
struct Finished {
  int code;
  std::string out;
  std::string err;
};

// Runs boardctl to its end.
Finished RunToEnd(const std::string& arguments) {
  // All output is read before waiting, so a child with much to print never blocks on a full pipe.
  // Reading stops after 20 s with no new line, or at end of output.
  Boardctl run(arguments);
  std::string out;
  while (auto line = run.Line(20s)) out += *line + "\n";
  const auto code = run.Wait(20s);
  return {code.value_or(-1), out, run.Errors()};
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Shown by boardctl with a leading zero byte, as "00 09 00 00". SyncWith sends it.
const Bytes kMarker = {0x09, 0x00, 0x00};  // a report of no known kind

class BoardctlTest : public SandboxTest {
 protected:
  void Plug(const std::string& name, int hidraw, const std::string& serial = "",
            bool refuse = false) {
    DeviceConfig config;
    config.name = name;
    config.hidraw = hidraw;
    config.uniq = serial;
    config.refuse_open = refuse;
    // An empty string from the board means the plug succeeded.
    ASSERT_EQ(board().Plug(config), "");
  }
  // Gives up after 500 tries 10 ms apart, about five seconds.
  bool WaitForOpens(const std::string& name = "board") {
    for (int tries = 0; tries < 500; ++tries) {
      if (board().Status(name)->opens > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Sends a marker report until the running watch shows one, so that what is sent after it
  // meets a reader that is already reading; gives the first line that is not a marker's, if any.
  void SyncWith(Boardctl& watch, const std::string& marker_text, const std::string& name = "board") {
    // Each try waits 100 ms for a line, so about ten seconds in all.
    for (int tries = 0; tries < 100; ++tries) {
      ASSERT_EQ(board().Send(name, kMarker), "");
      if (auto line = watch.Line(100ms)) {
        ASSERT_TRUE(Has(*line, marker_text)) << *line;
        // Markers still on their way are read off.
        while (auto more = watch.Line(200ms)) ASSERT_TRUE(Has(*more, marker_text)) << *more;
        return;
      }
    }
    FAIL() << "watch showed no report; its errors: " << watch.Errors();
  }
};

TEST_F(BoardctlTest, ListsEveryBoardWithItsIdentifiersAndState) {
  // With no board at all, list writes nothing to standard output and exits 69.
  Finished none = RunToEnd("list");
  EXPECT_EQ(none.code, 69);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(Has(none.err, "no board attached")) << none.err;

  Plug("board", 0);
  Plug("second", 3, "SN42");
  Plug("locked", 5, "", true);
  // A device with another product id is not listed: the expected text below has three boards, not
  // four.
  DeviceConfig mouse;
  mouse.name = "mouse";
  mouse.product = 0x1234;
  ASSERT_EQ(board().Plug(mouse), "");

  Finished text = RunToEnd("list");
  EXPECT_EQ(text.code, 0) << text.err;
  // Ports follow the order of plugging. The locked board is still listed, with the open's error as
  // its reason.
  EXPECT_EQ(text.out,
            "/dev/hidraw0  port 9-1  serial -  version 1.00  ready\n"
            "/dev/hidraw3  port 9-2  serial SN42  version 1.00  ready\n"
            "/dev/hidraw5  port 9-3  serial -  version 1.00  no permission (Permission denied)\n");

  Finished json = RunToEnd("list -o json --port 9-3");
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            "{\"format_version\":1,\"path\":\"/dev/hidraw5\",\"port\":\"9-3\",\"serial\":\"\","
            "\"version\":\"1.00\",\"state\":\"no permission\",\"reason\":\"Permission denied\"}\n");
}

TEST_F(BoardctlTest, StatusShowsTheLatestReadingsAndNeverGuessesTheLeds) {
  Plug("board", 0);
  Boardctl status("status --timeout 10");
  // The reads begin once the board is open; until the status ends, it is told again.
  std::optional<std::string> first;
  for (int tries = 0; tries < 50 && !first; ++tries) {
    // Raw -16 shows as 65520, and -16 / 16 gives -1.0 degC. Buttons 0x15 is binary 010101: a set
    // bit k-1 means button k is up, so 1, 3 and 5 are up.
    ASSERT_EQ(board().SendTemperature("board", -16), "");
    ASSERT_EQ(board().SendButtons("board", 0x15), "");
    first = status.Line(200ms);
  }
  ASSERT_TRUE(first) << status.Errors();
  EXPECT_EQ(*first, "/dev/hidraw0  port 9-1  serial -  version 1.00  ready");
  EXPECT_EQ(status.Line(), "  temperature  -1.0 \xC2\xB0" "C  raw 65520");
  EXPECT_EQ(status.Line(), "  buttons      1 up  2 down  3 up  4 down  5 up  6 down");
  EXPECT_EQ(status.Line(), "  LEDs         unknown: the board cannot report which LEDs are lit");
  EXPECT_EQ(status.Wait(), 0);

  // With no report within 0.2 s, the status still prints, with every reading null, and exits 75.
  Finished silent = RunToEnd("status --timeout 0.2 -o json");
  EXPECT_EQ(silent.code, 75);
  EXPECT_TRUE(Has(silent.out, "\"temperature\":null,\"buttons\":null,\"leds\":null}")) << silent.out;
}

TEST_F(BoardctlTest, WatchShowsEveryReportInOrderInEachFormat) {
  struct Case {
    const char* format;
    const char* marker;
    std::vector<std::string> lines;  // for the reports below, time left out
  };
  // Raw 0x0190 is 400, and 400 / 16 gives 25.0. 0xffff is read as -1, giving -0.0625. Buttons 0xEA
  // is binary 11101010, so 1, 3 and 5 are down. A two-byte temperature report is "short".
  const Case cases[] = {
      {"text", "unknown  [00 09 00 00]",
       {"temperature  25.0 \xC2\xB0" "C  raw 0x0190  [00 01 90 01]",
        "temperature  -0.0625 \xC2\xB0" "C  raw 0xffff  [00 01 ff ff]",
        "buttons  1 down  2 up  3 down  4 up  5 down  6 up  [00 02 ea 00]",
        "unknown  [00 07 01 02]", "short  [00 01 90]"}},
      {"json", "\"kind\":\"unknown\",\"bytes\":\"00 09 00 00\"}",
       {"\"kind\":\"temperature\",\"celsius\":25.0,\"raw\":400,\"bytes\":\"00 01 90 01\"}",
        "\"kind\":\"temperature\",\"celsius\":-0.0625,\"raw\":65535,\"bytes\":\"00 01 ff ff\"}",
        "\"kind\":\"buttons\",\"buttons\":[\"down\",\"up\",\"down\",\"up\",\"down\",\"up\"],"
        "\"bytes\":\"00 02 ea 00\"}",
        "\"kind\":\"unknown\",\"bytes\":\"00 07 01 02\"}", "\"kind\":\"short\",\"bytes\":\"00 01 90\"}"}},
      {"csv", "unknown,,,,,,,,,00 09 00 00",
       {"temperature,25.0,400,,,,,,,00 01 90 01", "temperature,-0.0625,65535,,,,,,,00 01 ff ff",
        "buttons,,,1,0,1,0,1,0,00 02 ea 00", "unknown,,,,,,,,,00 07 01 02",
        "short,,,,,,,,,00 01 90"}},
  };
  Plug("board", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Boardctl watch(std::string("watch -o ") + c.format);
    // The csv header comes before any report. It must be read here, or SyncWith would take it for
    // the first report line and fail.
    if (std::string(c.format) == "csv") {
      EXPECT_EQ(watch.Line(), "time (UTC),kind,temperature (degC),temperature raw (0..65535),"
                              "button 1 (1 = down),button 2 (1 = down),button 3 (1 = down),"
                              "button 4 (1 = down),button 5 (1 = down),button 6 (1 = down),"
                              "bytes (hex)");
    }
    SyncWith(watch, c.marker);
    const Bytes reports[] = {{1, 0x90, 0x01}, {1, 0xFF, 0xFF}, {2, 0xEA, 0x00}, {7, 1, 2}, {1, 0x90}};
    // Sent again and again, so that the order is checked across many reports; a round at a
    // time, as a burst longer than the system's queue would lose reports before any reader.
    constexpr int kRounds = 20;
    // 20 rounds of five reports give 100 lines, each checked in place.
    for (int round = 0; round < kRounds; ++round) {
      for (const Bytes& report : reports) ASSERT_EQ(board().Send("board", report), "");
      for (const std::string& expected : c.lines) {
        const auto line = watch.Line();
        ASSERT_TRUE(line) << "round " << round << ": " << watch.Errors();
        EXPECT_TRUE(Has(*line, expected)) << *line << "\nwanted " << expected;
        // Each line starts with its time, 2026-12-17T15:40:01.123Z.
        const auto time_at = std::string(c.format) == "json" ? line->find("\"time\":\"") + 8 : 0;
        EXPECT_EQ(line->substr(time_at + 23, 1), "Z") << *line;
      }
    }
    // An interrupt ends watch with 0 and nothing on standard error.
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Errors(), "");
  }
}

TEST_F(BoardctlTest, WatchEndsAfterItsCountAndQuietlyIntoAClosedPipe) {
  Plug("board", 0);
  Boardctl counted("watch --count 3 -o json");
  SyncWith(counted, "00 09 00 00");  // took the first report or more of the three
  // More reports than the count may come. Watch must still end once three are shown.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(board().SendTemperature("board", i), "");
  EXPECT_EQ(counted.Wait(), 0);

  // RunToEnd blocks, so it runs on another thread while this one keeps the board sending.
  // PIPESTATUS[0] makes bash exit with boardctl's code rather than head's.
  auto piped = std::async(std::launch::async, [] {
    return RunToEnd("watch | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}");
  });
  // head ends after one line; the next write of boardctl finds the pipe closed.
  while (piped.wait_for(50ms) != std::future_status::ready) {
    ASSERT_EQ(board().SendTemperature("board", 400), "");
  }
  const Finished finished = piped.get();
  EXPECT_EQ(finished.code, 0);
  EXPECT_EQ(finished.err, "");
}

TEST_F(BoardctlTest, BoardPulledOutEndsWatchOrIsWaitedForWithFollow) {
  Plug("board", 0, "SN7");
  {
    Boardctl watch("watch");
    SyncWith(watch, "[00 09 00 00]");
    ASSERT_EQ(board().Unplug("board"), "");
    // Without --follow, pulling the board out ends watch with 69 and names the node on standard
    // error.
    EXPECT_EQ(watch.Wait(), 69);
    EXPECT_TRUE(Has(watch.Errors(), "/dev/hidraw0 was unplugged")) << watch.Errors();
  }
  ASSERT_EQ(board().Replug("board"), "");
  Boardctl follow("watch --follow -o csv");
  ASSERT_TRUE(follow.Line());  // the header
  SyncWith(follow, "00 09 00 00");
  ASSERT_EQ(board().Unplug("board"), "");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(board().Replug("board"), "");
  // Syncing again proves the reopened board is being read before the temperature is sent.
  SyncWith(follow, "00 09 00 00");
  ASSERT_EQ(board().SendTemperature("board", 400), "");
  // The first 24 characters are the time up to its Z, so the rest starts at the comma.
  EXPECT_EQ(follow.Line().value_or("").substr(24), ",temperature,25.0,400,,,,,,,00 01 90 01");
  follow.Signal(SIGTERM);
  EXPECT_EQ(follow.Wait(), 0);
  EXPECT_TRUE(Has(follow.Errors(), "was unplugged; waiting for it to come back")) << follow.Errors();
  EXPECT_TRUE(Has(follow.Errors(), "board back at /dev/hidraw0")) << follow.Errors();
}

TEST_F(BoardctlTest, LedsWritesAllSixOrNothing) {
  Plug("board", 0);
  Plug("locked", 1, "", true);
  struct Case {
    const char* arguments;
    int code;
    const char* written;  // the LED report the board gets, if any
  };
  // Bit k-1 is LED k. "all=off 2=on 4=on" gives 0x0a. "--from 0x01 6=on" gives 0x01 | 0x20 = 0x21.
  // 0x40 names a seventh LED and is refused.
  const Case cases[] = {
      {"--path /dev/hidraw0 leds all=off 2=on 4=on", 0, "00 0a"},
      {"--path /dev/hidraw0 leds 0x3f", 0, "00 3f"},
      {"--path /dev/hidraw0 leds --from 0x01 6=on", 0, "00 21"},
      {"--path /dev/hidraw0 leds 1=on", 64, nullptr},  // LEDs 2 to 6 unknown
      {"--path /dev/hidraw0 leds all=off 7=on", 64, nullptr},
      {"--path /dev/hidraw0 leds 0x40", 64, nullptr},
      {"--path /dev/hidraw1 leds all=off", 77, nullptr},
      {"--path /dev/hidraw9 leds all=off", 69, nullptr},
  };
  // Holds every LED report expected so far, because Outputs gives all reports the board got since
  // it was plugged. A failing case must add nothing to it.
  std::vector<std::string> written;
  for (const auto& c : cases) {
    const Finished run = RunToEnd(c.arguments);
    EXPECT_EQ(run.code, c.code) << c.arguments << ": " << run.err;
    if (c.written != nullptr) written.push_back(c.written);
    std::vector<std::string> received;
    const auto outputs = board().Outputs("board");
    for (const auto& output : *outputs) received.push_back(ToHex(output.bytes));
    EXPECT_EQ(received, written) << c.arguments;
    EXPECT_TRUE(board().Outputs("locked")->empty());
    if (c.code != 0) {
      // A refused command writes exactly one line to standard error.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
}

TEST_F(BoardctlTest, AmbiguousSelectionIsRefusedWithTheCandidates) {
  Plug("board", 0);
  Plug("second", 3, "SN42");
  for (const char* command : {"watch", "leds all=off"}) {
    const Finished run = RunToEnd(command);
    // Two boards and no selector: both commands refuse with 64, list each candidate on standard
    // error, and do nothing.
    EXPECT_EQ(run.code, 64) << command;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Has(run.err, "2 boards match") && Has(run.err, "\n  /dev/hidraw0  port 9-1") &&
                Has(run.err, "\n  /dev/hidraw3  port 9-2  serial SN42"))
        << run.err;
  }
  // --serial picks the second board, so only it gets the LED report. A serial no board has gives
  // 69.
  const Finished chosen = RunToEnd("--serial SN42 leds all=on");
  EXPECT_EQ(chosen.code, 0) << chosen.err;
  EXPECT_TRUE(board().Outputs("board")->empty());
  EXPECT_EQ(board().Outputs("second")->size(), 1u);
  EXPECT_EQ(RunToEnd("--serial SN43 leds all=on").code, 69);
}

TEST_F(BoardctlTest, DoctorNamesWhatStandsInTheWayAndTheFix) {
  const Finished none = RunToEnd("doctor");
  EXPECT_EQ(none.code, 69);
  // doctor reports to standard output even when it finds no board.
  EXPECT_TRUE(Has(none.out, "no board attached")) << none.out;

  Plug("board", 0);
  const Finished ready = RunToEnd("doctor");
  EXPECT_EQ(ready.code, 0) << ready.out;
  EXPECT_TRUE(Has(ready.out, "can read and write the board")) << ready.out;

  Plug("locked", 4, "", true);
  const Finished refused = RunToEnd("doctor");
  // A board that cannot be opened gives 77, with its node, ACL, driver, the open's error, and a
  // udevadm command to run.
  EXPECT_EQ(refused.code, 77);
  for (const char* part : {"/dev/hidraw4  port 9-2  serial -  version 1.00  no permission",
                           "node     /dev/hidraw4  ", "ACL      ", "driver   hid-generic",
                           "problem  the open fails: Permission denied",
                           "sudo udevadm control --reload && sudo udevadm trigger"}) {
    EXPECT_TRUE(Has(refused.out, part)) << part << "\n" << refused.out;
  }
  // --path limits doctor to the ready board, so the locked one no longer fails it.
  EXPECT_EQ(RunToEnd("doctor --path /dev/hidraw0").code, 0);
}

}  // namespace
}  // namespace vboard
