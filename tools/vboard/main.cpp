// vboard: a virtual demo board. See README.md beside this file.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <vector>

#include "tools/vboard/board.hpp"
#include "tools/vboard/control.hpp"
#include "tools/vboard/node_owner.hpp"
#include "tools/vboard/sandbox.hpp"
#include "tools/vboard/uhid_transport.hpp"
#include "tools/vboard/window.hpp"

namespace {

using namespace vboard;

constexpr const char* kUsage =
    "usage:\n"
    "  vboard sandbox [OPTIONS] [-- COMMAND [ARGS...]]\n"
    "      a private mount namespace with virtual hidraw devices; runs COMMAND (default: $SHELL)\n"
    "      inside and ends with it, passing on its exit code\n"
    "  vboard kernel [OPTIONS] [-- COMMAND [ARGS...]]\n"
    "      real kernel HID devices through /dev/uhid (root); runs until COMMAND ends, the window\n"
    "      is closed, 'vboard ctl quit' or Ctrl+C\n"
    "    options: --control PATH, --window, --no-board, --user NAME (as root: the devices, the\n"
    "      control socket and COMMAND belong to user NAME; vboard alone keeps root)\n"
    "  vboard ctl [--control PATH] COMMAND...   one control command (see 'vboard ctl help')\n"
    "  vboard check                             which modes work here, and what is missing\n"
    "A board named 'board' (vendor 0xAAAA, product 0xEF22) is plugged at start unless --no-board.\n"
    "The control socket defaults to $VBOARD_CONTROL, $XDG_RUNTIME_DIR/vboard.sock or\n"
    "/tmp/vboard-UID/control.sock; commands inside the sandbox find it through VBOARD_CONTROL.\n";

constexpr const char* kControlHelp =
    "plug NAME [vid=N] [pid=N] [version=N] [hidraw=N] [bus=usb|virtual] [name=TEXT] [uniq=TEXT]\n"
    "          [descriptor=HEX] [refuse]   plug a new device, or NAME alone to plug it again\n"
    "unplug NAME | remove NAME            unplug (remove also forgets it)\n"
    "temp NAME RAW                        temperature report, RAW in 1/16 degree\n"
    "buttons NAME BITS                    button report (bit k-1 set: button k up)\n"
    "press NAME K | release NAME K        hold or let go of button K (1..6)\n"
    "send NAME HEX                        any input report\n"
    "leds NAME                            the output reports received, one per line\n"
    "list                                 the devices\n"
    "quit                                 end vboard\n";

// The moment vboard should end, requested from any thread.
class Ending {
 public:
  // The waker is copied under the lock but called after it is released, so a waker that takes
  // other locks or calls SetWaker cannot deadlock on mutex_.
  void Request() {
    std::function<void()> waker;
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
      waker = waker_;
    }
    cv_.notify_all();
    if (waker) waker();
  }
  // The predicate makes Wait return at once when Request came first, and ignores spurious wakeups.
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return requested_; });
  }
  // If the ending was already requested, the new waker runs at once. This closes a window even
  // when the end came before the waker was set. An empty function clears the waker.
  void SetWaker(std::function<void()> waker) {
    bool requested;
    {
      std::lock_guard lock(mutex_);
      waker_ = std::move(waker);
      requested = requested_;
    }
    if (requested && waker_) waker_();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
  std::function<void()> waker_;
};

// The user a vboard running as root serves: the command runs as that user, with its groups.
struct User {
  Account account;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;
};

// Looks a user up by name or number. Gives an error text, empty on success.
std::string FindUser(const std::string& name, User& user) {
  // The name is tried as a user name first. Only an all-digit, non-empty name that matches no user
  // is taken as a uid: "1000" with no user called "1000" becomes getpwuid(1000).
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr && !name.empty() &&
      name.find_first_not_of("0123456789") == std::string::npos) {
    entry = ::getpwuid(static_cast<uid_t>(std::strtoul(name.c_str(), nullptr, 10)));
  }
  if (entry == nullptr) return "no user " + name;
  user.account = {entry->pw_uid, entry->pw_gid};
  user.name = entry->pw_name;
  user.home = entry->pw_dir;
  // The first call has room for zero groups, so it fails and sets count to the number needed. The
  // second call fills a buffer of that size.
  int count = 0;
  ::getgrouplist(entry->pw_name, entry->pw_gid, nullptr, &count);
  user.groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(entry->pw_name, entry->pw_gid, user.groups.data(), &count) < 0) {
    return "cannot list the groups of " + name;
  }
  // Shrinks the vector to the count the second call actually reported.
  user.groups.resize(static_cast<std::size_t>(count));
  return {};
}

// Starts the command with the signal mask and dispositions it would have had without vboard, as
// `user` when one is given.
pid_t Spawn(const std::vector<std::string>& command, const sigset_t& mask,
            const std::optional<User>& user) {
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // The variables are set in vboard itself before fork, because setenv is not async-signal-safe;
  // the child inherits them.
  if (user) {
    ::setenv("HOME", user->home.c_str(), 1);
    ::setenv("USER", user->name.c_str(), 1);
    ::setenv("LOGNAME", user->name.c_str(), 1);
  }
  // Between fork and exec the child calls only async-signal-safe functions.
  int report[2];
  // The write end closes on a successful exec, so the parent reads end-of-file and error stays 0.
  // Any failure before or at exec sends errno through the pipe instead.
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Ignored dispositions survive exec, and Run ignores SIGPIPE, so these are reset. The mask is
    // restored because Run blocked the signals it hands to the signalfd.
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Groups and gid must be set before the uid, because once root is dropped they can no longer
    // be changed.
    if (user && (::setgroups(user->groups.size(), user->groups.data()) != 0 ||
                 ::setgid(user->account.gid) != 0 || ::setuid(user->account.uid) != 0)) {
      const int error = errno;
      [[maybe_unused]] const auto n = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    ::execvp(argv[0], argv.data());
    const int error = errno;
    [[maybe_unused]] const auto n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's write end is closed first; otherwise the read below would never see end-of-file.
  // A failed fork leaves its errno here.
  int error = pid < 0 ? errno : 0;
  // A full errno means the child failed and exits with 127; it is reaped here so it leaves no
  // zombie.
  if (pid > 0 && ::read(report[0], &error, sizeof error) == sizeof error) {
    ::waitpid(pid, nullptr, 0);
  }
  ::close(report[0]);
  // -1 makes Run skip the supervisor and return 1.
  if (error != 0) {
    std::cerr << "vboard: cannot start " << command[0] << (user ? " as " + user->name : "")
              << ": " << std::strerror(error) << "\n";
    return -1;
  }
  return pid;
}

// Waits for signals and the child on a thread of its own: the child's end, or Ctrl+C and the
// like (passed on to the child), end vboard.
class Supervisor {
 public:
  // thread_ is declared last, so Watch starts only after the descriptors, child_ and ending_ are
  // initialized. The signals must already be blocked for the signalfd to receive them.
  Supervisor(const sigset_t& signals, pid_t child, Ending& ending)
      : signal_fd_(::signalfd(-1, &signals, SFD_CLOEXEC)),
        stop_fd_(::eventfd(0, EFD_CLOEXEC)),
        child_(child),
        ending_(ending),
        thread_([this] { Watch(); }) {}
  // The thread is joined before the descriptors it polls are closed.
  ~Supervisor() {
    Stop();
    ::close(signal_fd_);
    ::close(stop_fd_);
  }
  // Stops watching, ends a child that is still running and gives the exit code vboard passes on.
  int Finish() {
    // Stopping first means Watch can no longer write status_ while it is read here.
    Stop();
    // child_ is 0 when no command was started; a set status_ means the child was already reaped.
    if (child_ > 0 && !status_) {
      ::kill(child_, SIGTERM);
      int status = 0;
      // There are 300 tries 10 ms apart, about 3 s. On the last try SIGKILL is sent and a blocking
      // wait reaps the child. The next check then ends the loop.
      for (int i = 0; i < 300 && ::waitpid(child_, &status, WNOHANG) == 0; ++i) {
        if (i == 299) {
          ::kill(child_, SIGKILL);  // did not end within 3 s
          ::waitpid(child_, &status, 0);
        }
        ::usleep(10000);
      }
      status_ = status;
    }
    if (!status_) return 0;
    // A normal exit passes its code on, e.g. 3. A death by signal gives 128 plus the signal, e.g.
    // SIGTERM (15) gives 143.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  void Stop() {
    // Finish and the destructor both call Stop; after the join the thread is no longer joinable,
    // so the second call does nothing.
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }

  void Watch() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // A stop request wins over any pending signal.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      // A short or failed read is skipped, and the loop polls again.
      if (::read(signal_fd_, &info, sizeof info) != sizeof info) continue;
      // Only the first SIGCHLD for the command records its status and ends vboard. Other children,
      // such as orphans adopted through the subreaper, are reaped without effect.
      if (info.ssi_signo == SIGCHLD) {
        int status = 0;
        if (child_ > 0 && !status_ && ::waitpid(child_, &status, WNOHANG) == child_) {
          status_ = status;
          ending_.Request();
        }
        while (::waitpid(-1, &status, WNOHANG) > 0) {}  // orphans adopted inside the sandbox
      } else if (child_ > 0 && !status_) {
        ::kill(child_, static_cast<int>(info.ssi_signo));
      } else {
        // SIGINT, SIGTERM and SIGHUP are forwarded while the command runs, so the command decides
        // whether to end. With no command, or after it ended, they end vboard directly.
        ending_.Request();
      }
    }
  }

  const int signal_fd_;
  const int stop_fd_;
  const pid_t child_;
  Ending& ending_;
  std::optional<int> status_;  // the child's wait status; read by Finish() once Watch() stopped
  std::thread thread_;
};

// The control socket: the one given, else the account's default one, whose folder is made (with
// `make`) or checked. Gives an error text, empty on success.
std::string ChooseControl(const std::string& given, const Account& account, bool make,
                          std::string& path) {
  // A path given on the command line is used unchecked. When VBOARD_CONTROL is set and non-empty,
  // the folder is neither made nor checked. Otherwise the default folder for the account is
  // secured.
  path = given;
  if (!path.empty()) return {};
  path = DefaultControlPath(account.uid);
  const char* chosen = std::getenv("VBOARD_CONTROL");  // the caller's own choice, taken as given
  if (chosen != nullptr && *chosen != '\0') return {};
  return SecureControlFolder(path, account.uid, account.gid, make);
}

struct RunOptions {
  bool sandbox = true;
  bool window = false;
  bool board = true;
  std::string control;
  std::optional<User> user;
  std::vector<std::string> command;
};

int Run(const RunOptions& options) {
  // Signals are taken by the supervisor's signalfd; block them before any thread exists.
  sigset_t signals, old_mask;
  sigemptyset(&signals);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, &old_mask);
  ::signal(SIGPIPE, SIG_IGN);

  // Orphans of the command become ours, so that the supervisor reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Without --user, the socket and devices belong to the real uid and gid.
  std::optional<Account> owner;
  if (options.user) owner = options.user->account;
  std::string control;
  if (std::string error = ChooseControl(
          options.control, owner.value_or(Account{::getuid(), ::getgid()}), true, control);
      !error.empty()) {
    std::cerr << "vboard: " << error << "\n";
    return 1;
  }
  ::setenv("VBOARD_CONTROL", control.c_str(), 1);

  SandboxPaths paths;
  paths.owner = owner;
  std::unique_ptr<Transport> transport;
  if (options.sandbox) {
    if (std::string error = EnterSandbox(paths); !error.empty()) {
      std::cerr << "vboard: sandbox mode is not available: " << error << "\n";
      return 1;
    }
    auto sandbox = std::make_unique<SandboxTransport>(paths);
    if (std::string error = sandbox->Start(); !error.empty()) {
      std::cerr << "vboard: " << error << "\n";
      // A failed start undoes EnterSandbox before returning.
      LeaveSandbox(paths);
      return 1;
    }
    transport = std::move(sandbox);
  } else {
    if (std::string problem = KernelProblem(); !problem.empty()) {
      std::cerr << "vboard: kernel mode is not available: " << problem << "\n";
      return 1;
    }
    // With an owner, each new hidraw node is handed to that account, waiting up to 5 s. Without
    // one, the hook stays empty.
    UhidTransport::NodeHook give;
    if (owner) {
      give = [owner](int hidraw) { return GiveNode(hidraw, *owner, std::chrono::seconds(5)); };
    }
    transport = std::make_unique<UhidTransport>(std::move(give));
  }

  // The code stays 1 unless a supervisor runs to its end.
  int code = 1;
  {
    // This scope ensures the board, window, server and supervisor are destroyed before the
    // transport is reset and the sandbox is left.
    Board board(*transport);
    Ending ending;
    std::string error;
    // A failed plug skips Listen and the command, and the run ends with 1.
    if (options.board) error = board.Plug(DeviceConfig{});
    std::unique_ptr<BoardWindow> window;
    if (options.window) {
      window = std::make_unique<BoardWindow>(board, "board");
      if (std::string window_error = window->Open(
              options.sandbox ? "Virtual demo board (sandbox)" : "Virtual demo board (kernel)",
              owner);
          !window_error.empty()) {
        std::cerr << "vboard: " << window_error << "\n";
        window.reset();
      }
    }
    // The server's quit command requests the ending.
    ControlServer server(board, [&] { ending.Request(); });
    if (error.empty()) {
      error = owner ? server.Listen(control, owner->uid, owner->gid) : server.Listen(control);
    }
    // A window that was asked for but failed to open also ends the run without starting the
    // command.
    if (!error.empty() || (options.window && !window)) {
      if (!error.empty()) std::cerr << "vboard: " << error << "\n";
    } else {
      std::vector<std::string> command = options.command;
      // Only sandbox mode falls back to a shell. Kernel mode without a command gets child 0 and
      // runs until the window, ctl quit or a signal ends it.
      if (command.empty() && options.sandbox) {
        const char* shell = std::getenv("SHELL");
        command.push_back(shell != nullptr && *shell != '\0' ? shell : "/bin/sh");
      }
      const pid_t child = command.empty() ? 0 : Spawn(command, old_mask, options.user);
      if (child >= 0) {
        Supervisor supervisor(signals, child, ending);
        if (window) {
          // The waker captures window by reference and is cleared before window can be destroyed.
          ending.SetWaker([&] { window->Close(); });
          window->Run();  // until closed by the user or by the ending
          ending.SetWaker({});
        } else {
          ending.Wait();
        }
        code = supervisor.Finish();
        if (options.sandbox) EndTheRest();
      }
    }
  }
  // The transport goes before LeaveSandbox, which runs on every path past the mode setup.
  transport.reset();
  LeaveSandbox(paths);
  return code;
}

int Check() {
  const std::string kernel = KernelProblem();
  const std::string sandbox = SandboxProblem();
  std::cout << "kernel: " << (kernel.empty() ? "available" : kernel) << "\n";
  std::cout << "sandbox: " << (sandbox.empty() ? "available" : sandbox) << "\n";
  // Exits with 0 when at least one mode works.
  return kernel.empty() || sandbox.empty() ? 0 : 1;
}

int Ctl(const std::vector<std::string>& args) {
  std::string control;
  std::size_t i = 0;
  // --control is recognized only as the first argument.
  if (i + 1 < args.size() && args[i] == "--control") {
    control = args[i + 1];
    i += 2;
  }
  if (i >= args.size() || args[i] == "help") {
    std::cout << kControlHelp;
    // With no command, the help goes to stdout and the exit code is 2; an explicit "help" gives 0.
    return i >= args.size() ? 2 : 0;
  }
  std::string command;
  for (; i < args.size(); ++i) {
    if (!command.empty()) command += ' ';
    // Words with spaces are quoted: ["send","x","name=My Board"] becomes send x "name=My Board".
    command += args[i].find(' ') != std::string::npos ? "\"" + args[i] + "\"" : args[i];
  }
  std::string path;
  // make is false: a client checks the default folder but never creates it.
  std::string error = ChooseControl(control, Account{::getuid(), ::getgid()}, false, path);
  std::vector<std::string> lines;
  if (error.empty()) error = ControlClient(path).Call(command, &lines);
  // Lines the server sent are printed even when the call ends with an error.
  for (const auto& line : lines) std::cout << line << "\n";
  if (!error.empty()) {
    std::cerr << "vboard: " << error << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "ctl") return Ctl(args);
  if (verb == "check") return Check();
  if (verb == "help" || verb == "--help" || verb == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (verb != "sandbox" && verb != "kernel") {
    std::cerr << "vboard: unknown mode " << verb << "\n" << kUsage;
    return 2;
  }
  RunOptions options;
  options.sandbox = verb == "sandbox";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      // Everything after "--" is the command, even words that look like options.
      options.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (args[i] == "--window") {
      options.window = true;
    } else if (args[i] == "--no-board") {
      options.board = false;
    } else if (args[i] == "--control" && i + 1 < args.size()) {
      options.control = args[++i];
    } else if (args[i] == "--user" && i + 1 < args.size()) {
      User user;
      if (std::string error = FindUser(args[++i], user); !error.empty()) {
        std::cerr << "vboard: " << error << "\n";
        return 2;
      }
      // Naming the current effective user is dropped, so it needs no root and changes nothing.
      if (user.account.uid == ::geteuid()) continue;  // already that user
      if (::geteuid() != 0) {
        std::cerr << "vboard: --user needs root (a vboard started with sudo)\n";
        return 2;
      }
      options.user = std::move(user);
    } else {
      std::cerr << "vboard: unknown option " << args[i] << "\n" << kUsage;
      return 2;
    }
  }
  return Run(options);
}
