// A plug storm against the real panels inside the virtual board's sandbox: the board is plugged
// and unplugged as fast as it goes and at random intervals, with reports in between. Afterwards
// the panel must show the board's texts again, hold as many descriptors and threads as before
// the storm, keep its memory flat (optimised build), and end with exit code 0 when its window is
// closed. Under the sanitizers any report ends the panel or shows in its output.
//
// SOAK_SECONDS (default 30) and SOAK_CYCLES (default: no limit) bound the storm, whichever ends
// it first (0: no bound); SOAK_SEED repeats a run. tests/soak/soak-long runs the long storms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tools/vboard/control.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the storm needs to know of a panel: where its texts are and what they read once the board
// has sent a temperature of raw 400 and the button bits 0x15.
struct Panel {
  const char* name;
  const char* binary;
  const char* title;
  Rect status;
  Rect temperature;
  Rect buttons;
  int opens;            // handles the panel keeps open on the board
  const char* degrees;  // raw 400 as shown
  const char* absent;   // the status once the board has gone (squeezed), or null: it stays
  // Memory each plug may keep for good. Ketrel checks the board out and never in, so the object
  // of every board that was unplugged stays listed, as its controller promises (about 500 bytes);
  // Pyrola keeps nothing.
  long kept_per_plug_bytes;
};

void PrintTo(const Panel& panel, std::ostream* out) { *out << panel.name; }

// The regions are those the end-to-end tests read.
const Panel kPyrola{.name = "pyrola",
                    .binary = PYROLA_BINARY,
                    .title = "Quelvo",
                    .status = {4, 4, 162, 16},
                    .temperature = {22, 30, 126, 28},
                    .buttons = {160, 88, 50, 116},
                    .opens = 2,
                    .degrees = "25.0",
                    .absent = "nohiddevice",
                    .kept_per_plug_bytes = 0};
const Panel kKetrel{.name = "ketrel",
                    .binary = KETREL_BINARY,
                    .title = "Vindar Ketrel Sample  tav3",
                    .status = {16, 2, 130, 17},
                    .temperature = {26, 31, 101, 25},
                    .buttons = {168, 94, 45, 100},
                    .opens = 1,
                    .degrees = "25.00",
                    .absent = nullptr,
                    .kept_per_plug_bytes = 1024};

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 0) : fallback;
}

// What /proc tells of a process.
struct Usage {
  int descriptors = -1;
  int threads = -1;
  long resident_kb = -1;
};

// The names in a folder, or nothing when it cannot be read.
std::optional<std::vector<std::string>> Names(const std::string& folder) {
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename());
  }
  if (error) return std::nullopt;
  return names;
}

int CountEntries(const std::string& folder) {
  const auto names = Names(folder);
  return names ? static_cast<int>(names->size()) : -1;
}

Usage UsageOf(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Usage usage{CountEntries(proc + "/fd"), CountEntries(proc + "/task")};
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      usage.resident_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return usage;
}

// One line per thread: its name, its state and where it waits in the kernel.
std::string ThreadStates(int pid) {
  std::string states;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  for (const std::string& task : Names(tasks).value_or(std::vector<std::string>{})) {
    std::ifstream stat(tasks + task + "/stat"), wchan(tasks + task + "/wchan");
    std::string line, waits;
    std::getline(stat, line);
    std::getline(wchan, waits);
    // "tid (name) S ...": the name may hold blanks, the state follows its closing parenthesis.
    const auto close = line.rfind(')');
    states += line.substr(0, close == std::string::npos ? line.size() : close + 3) + " in " +
              waits + "\n";
  }
  return states;
}

std::string Describe(const Usage& u) {
  return std::to_string(u.descriptors) + " descriptors, " + std::to_string(u.threads) +
         " threads, " + std::to_string(u.resident_kb) + " kB resident";
}

// The lines a sanitizer writes when it reports something.
bool HasSanitizerReport(const std::string& output) {
  static const std::regex report("(Sanitizer|runtime error:)");
  return std::regex_search(output, report);
}

class PlugStorm : public ::testing::TestWithParam<Panel> {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(desktop.ok());
  }

  // Starts the panel inside the sandbox with the board plugged. The shell says the panel's
  // process id and then becomes the panel, so that the sandbox ends with it and passes on its
  // exit code.
  void Start() {
    // At its exit LeakSanitizer checks the panel, except for what libraries keep on purpose.
    ::setenv("LSAN_OPTIONS", "suppressions=" SOAK_LSAN_SUPPRESSIONS, 1);
    socket = "/tmp/vboard-soak-" + std::to_string(::getpid()) + ".sock";
    control.emplace(socket);
    process.emplace(std::vector<std::string>{VBOARD_BINARY, "sandbox", "--control", socket, "--",
                                             "sh", "-c", "echo \"panel pid $$\"; exec \"$0\"",
                                             GetParam().binary});
    const auto found = desktop.WaitForWindow(GetParam().title, 60s);
    ASSERT_TRUE(found) << process->Output();
    window = *found;
    std::smatch match;
    const std::string output = process->Output();
    ASSERT_TRUE(std::regex_search(output, match, std::regex("panel pid ([0-9]+)"))) << output;
    pid = std::stoi(match[1]);
  }

  std::string Ctl(const std::string& command) { return control->Call(command); }

  int Opens() {
    std::vector<std::string> lines;
    control->Call("list", &lines);
    std::smatch match;
    static const std::regex opens("^board plugged .*opens=([0-9]+)");
    for (const auto& line : lines) {
      if (std::regex_search(line, match, opens)) return std::stoi(match[1]);
    }
    return 0;
  }

  // Waits until the panel holds its handles on the board, sends a temperature and the button
  // bits and checks that the panel shows them. Generous deadlines: a panel under a sanitizer on a
  // busy machine is slow.
  void ExpectBoardShown() {
    const Panel& panel = GetParam();
    // The handles counted may include one that the panel opens for a moment to learn what the
    // device is, and after the storm Ketrel may read a board found back under its old path only
    // after its retry delay. A report sent before the panel reads is not seen, so the board sends
    // its reports again until they are shown.
    const auto deadline = Clock::now() + 60s;
    int opens = Opens();
    while (opens < panel.opens && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      opens = Opens();
    }
    ASSERT_GE(opens, panel.opens) << "the panel did not open the board\n" << Diagnosis();
    EXPECT_EQ(Read(panel.status, "discovereddevice", Squeeze), "discovereddevice");
    EXPECT_EQ(Read(panel.temperature, panel.degrees, NumberIn, false, "temp board 400"),
              panel.degrees);
    EXPECT_EQ(Read(panel.buttons, "updownupdownupdown", Squeeze, true, "buttons board 0x15"),
              "updownupdownupdown");
  }

  // Reads the region until `shown` makes `expected` of it; gives what it made of the last read.
  // A `report` command, when given, is sent to the board until then.
  template <class Shown>
  std::string Read(const Rect& region, const std::string& expected, Shown shown,
                   bool lines = false, const std::string& report = {}) {
    std::function<void()> send;
    if (!report.empty()) send = [&] { EXPECT_EQ(Ctl(report), ""); };
    return shown(desktop.ReadUntil(
        window, region, [&](const std::string& t) { return shown(t) == expected; }, 30s, lines,
        send));
  }

  // What the board, the panel's view of the system and its threads look like.
  std::string Diagnosis() {
    std::vector<std::string> devices;
    control->Call("list", &devices);
    std::string text = "board:\n";
    for (const auto& line : devices) text += "  " + line + "\n";
    const std::string root = "/proc/" + std::to_string(pid) + "/root";
    for (const char* folder : {"/sys/class/hidraw", "/dev"}) {
      text += std::string(folder) + " as the panel sees it:";
      const auto names = Names(root + folder);
      for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        if (name.rfind("hidraw", 0) == 0) text += " " + name;
      }
      text += names ? "\n" : " (unreadable)\n";
    }
    return text + "the panel's threads:\n" + ThreadStates(pid);
  }

  // Waits until the panel's descriptors and threads are back at `start`; gives the last usage.
  Usage WaitForCounts(const Usage& start) {
    const auto deadline = Clock::now() + 30s;
    Usage now = UsageOf(pid);
    while ((now.descriptors != start.descriptors || now.threads != start.threads) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      now = UsageOf(pid);
    }
    return now;
  }

  Desktop desktop;
  std::string socket;
  std::optional<vboard::ControlClient> control;
  std::optional<Process> process;
  unsigned long window = 0;
  int pid = -1;
};

TEST_P(PlugStorm, PanelSettlesBackAfterwardsAndClosesCleanly) {
  const Panel& panel = GetParam();
  const long seconds = EnvNumber("SOAK_SECONDS", 30);
  const long cycles_wanted = EnvNumber("SOAK_CYCLES", 0);
  const auto seed = static_cast<unsigned>(EnvNumber("SOAK_SEED", std::random_device{}()));
  ASSERT_TRUE(seconds > 0 || cycles_wanted > 0) << "the storm needs a bound";

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ExpectBoardShown());
  const Usage start = UsageOf(pid);
  ASSERT_GT(start.descriptors, 0) << "cannot read /proc/" << pid;

  // Most cycles go as fast as the board takes commands; one in ten waits between its steps for a
  // random time, from a fraction of a millisecond to longer than Pyrola's presence check, so
  // that the panels also see the board for a while, and go without it for a while.
  std::mt19937 random(seed);
  std::bernoulli_distribution paced(0.1);
  std::uniform_real_distribution<double> log_pause(std::log(0.2), std::log(600.0));
  std::uniform_int_distribution<int> raw(-32768, 65535), bits(0, 255);
  auto pause = [&] {
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::milli>(std::exp(log_pause(random))));
  };
  const auto began = Clock::now();
  const auto end = began + std::chrono::seconds(seconds);
  std::optional<Usage> warm;  // after the first tenth of the storm
  long cycles = 0, warm_cycles = 0;
  for (;;) {
    if (cycles_wanted > 0 && cycles >= cycles_wanted) break;
    if (seconds > 0 && Clock::now() >= end) break;
    const bool slow = paced(random);
    ASSERT_EQ(Ctl("unplug board"), "");
    if (slow) pause();
    ASSERT_EQ(Ctl("plug board"), "");
    if (slow) pause();
    ASSERT_EQ(Ctl("temp board " + std::to_string(raw(random))), "");
    ASSERT_EQ(Ctl("buttons board " + std::to_string(bits(random))), "");
    if (slow) pause();
    ++cycles;
    const bool tenth = cycles_wanted > 0 ? cycles * 10 >= cycles_wanted
                                         : (Clock::now() - began) * 10 >= end - began;
    if (!warm && tenth) {
      warm = UsageOf(pid);
      warm_cycles = cycles;
    }
    ASSERT_EQ(process->Wait(0ms), std::nullopt)
        << "the panel ended during the storm, cycle " << cycles << ", seed " << seed << "\n"
        << process->Output();
  }
  const double storm_seconds = std::chrono::duration<double>(Clock::now() - began).count();

  // The storm leaves the board plugged. Once the panel has let go of it after an unplug, a fresh
  // plug makes the panel find it once more. Pyrola notices only a board that stays away for a
  // tick of its presence check, and until then keeps a board whose opens failed (as they do when
  // the board went between its check and its opens): it must have shown the board gone.
  ASSERT_EQ(Ctl("unplug board"), "");
  if (panel.absent) {
    EXPECT_EQ(Read(panel.status, panel.absent, Squeeze), panel.absent);
  }
  const auto released_by = Clock::now() + 60s;
  while (UsageOf(pid).descriptors >= start.descriptors && Clock::now() < released_by) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_LT(UsageOf(pid).descriptors, start.descriptors) << "the panel kept the unplugged board";
  ASSERT_EQ(Ctl("plug board"), "");
  ASSERT_NO_FATAL_FAILURE(ExpectBoardShown());
  const Usage after = WaitForCounts(start);

  char figures[512];
  std::snprintf(figures, sizeof figures,
                "soak %s: %ld cycles in %.1f s (seed %u); before: %s; after %ld cycles: %s; "
                "after: %s",
                panel.name, cycles, storm_seconds, seed, Describe(start).c_str(), warm_cycles,
                Describe(warm.value_or(Usage{})).c_str(), Describe(after).c_str());
  std::printf("%s\n", figures);
  RecordProperty("figures", figures);

  EXPECT_EQ(after.descriptors, start.descriptors) << figures << "\n" << Diagnosis();
  EXPECT_EQ(after.threads, start.threads) << figures << "\n" << Diagnosis();
#ifdef SOAK_CHECK_MEMORY
  // What the panel needs has settled after the first tenth of the storm; past it, memory may
  // move by the allocator's slack and what the panel keeps of each plug by design, but not by
  // what a leak adds with every cycle.
  ASSERT_TRUE(warm);
  constexpr long kSlackKb = 64, kBytesPerCycle = 32;
  EXPECT_LE(after.resident_kb - warm->resident_kb,
            kSlackKb + (cycles - warm_cycles) * (kBytesPerCycle + panel.kept_per_plug_bytes) / 1024)
      << figures;
#endif

  desktop.Close(window);
  EXPECT_EQ(process->Wait(60s), 0) << process->Output();
  EXPECT_FALSE(HasSanitizerReport(process->Output())) << process->Output();
}

INSTANTIATE_TEST_SUITE_P(Panels, PlugStorm, ::testing::Values(kPyrola, kKetrel),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e
