// trend on Linux: the command line, the App over the board's reader, and FLTK's loop until the
// window closes, the user quits, a TERM, INT or HUP comes, or the display goes away. Each ends
// the program with exit code 0 once the reader thread has stopped.
#include <FL/Fl.H>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "trend/app.hpp"
#include "trend/fltk/window.hpp"
#include "trend/live.hpp"

namespace {

constexpr double kForever = 1e20;  // Fl::wait() without an argument returns at once when idle

// How long the loop has to end after a signal before the process ends without it: a file
// dialog runs a loop of its own, which the signal cannot break.
constexpr auto kSignalGrace = std::chrono::seconds(2);

int signal_pipe[2] = {-1, -1};

// TERM, INT and HUP go to a thread of their own, which tells the loop through a pipe. Before any
// other thread starts, so that each inherits the blocked signals.
void CatchSignals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signal = 0;
    if (::sigwait(&signals, &signal) != 0) return;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
    std::this_thread::sleep_for(kSignalGrace);
    std::_Exit(0);  // every row of a recording is on disk already
  }).detach();
}

void OnSignalPipe(int fd, void* window) {
  char bytes[16];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
  static_cast<trend::fltk::MainWindow*>(window)->End();
}

}  // namespace

int main(int argc, char** argv) {
  std::string message;
  int exit_code = 0;
  std::optional<trend::Options> options = trend::ParseOptions(argc, argv, message, exit_code);
  if (!options) {
    (exit_code == 0 ? std::cout : std::cerr) << message << std::flush;
    return exit_code;
  }

  CatchSignals();
  trend::fltk::OpenDisplay();

  trend::App app(std::move(*options),
                 std::make_unique<trend::LiveFeed>(notify::MakePlatformSource()));
  {
    trend::fltk::MainWindow window(app);
    app.Start(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    if (signal_pipe[0] >= 0) Fl::add_fd(signal_pipe[0], FL_READ, OnSignalPipe, &window);
    window.Show();
    while (!window.done()) Fl::wait(kForever);
    if (signal_pipe[0] >= 0) Fl::remove_fd(signal_pipe[0]);
  }
  return 0;  // App's destructor stops the reader thread first
}
