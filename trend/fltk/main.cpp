// trend on Linux: the command line, the App over the board's reader, and FLTK's loop until the
// window closes, the user quits, a TERM, INT or HUP comes, or the display goes away. Each ends
// the program with exit code 0 once the reader thread has stopped.
#include <FL/Fl.H>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <iostream>
#include <memory>

#include "trend/app.hpp"
#include "trend/fltk/window.hpp"
#include "trend/live.hpp"

namespace {

constexpr double kForever = 1e20;  // Fl::wait() without an argument returns at once when idle

int signal_pipe[2] = {-1, -1};
bool signalled = false;

// A signal only writes a byte; the loop sees it through FLTK's watch on the pipe.
void OnSignal(int) {
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
}

void WatchSignals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  Fl::add_fd(signal_pipe[0], FL_READ, [](int fd, void*) {
    char bytes[16];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    signalled = true;
  });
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

  // Before any thread starts, so that each inherits the handlers.
  WatchSignals();
  trend::fltk::OpenDisplay();

  trend::App app(std::move(*options),
                 std::make_unique<trend::LiveFeed>(notify::MakePlatformSource()));
  {
    trend::fltk::MainWindow window(app);
    app.Start(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    window.Show();
    while (!window.done() && !signalled) Fl::wait(kForever);
  }
  return 0;  // App's destructor stops the reader thread first
}
