// Start-up and memory of a program with one window: the time from starting it to its window being
// viewable on screen, and its resident memory once it has settled.
//
//   e2e_startup RUNS TITLE -- PROGRAM [ARGS...]
//
// The clock starts just before the fork and stops at the first X event after which a client
// window titled TITLE (as the window manager lists it) is viewable; the root window's structure
// events wake the wait, so it costs no polling. The resident memory (VmRSS) is read a second
// later. Each run ends the program with SIGTERM. Prints the median and the fastest run.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

std::string NameOf(Display* display, Window window) {
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (name.empty()) {
    char* text = nullptr;
    if (XFetchName(display, window, &text) && text != nullptr) name = text;
    if (text != nullptr) XFree(text);
  }
  return name;
}

// Whether a client window titled `title` is viewable now.
bool Viewable(Display* display, const std::string& title) {
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 1024, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* windows = reinterpret_cast<Window*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      found = XGetWindowAttributes(display, windows[i], &attributes) &&
              attributes.map_state == IsViewable && NameOf(display, windows[i]) == title;
    }
  }
  if (data != nullptr) XFree(data);
  return found;
}

double ResidentMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: e2e_startup RUNS TITLE -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::string title = argv[2];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || runs < 1) {
    std::fprintf(stderr, "e2e_startup: no X display, or no runs asked for\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask | PropertyChangeMask);
  std::vector<double> mapped, resident;
  for (int run = 0; run < runs; ++run) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execvp(argv[4], argv + 4);
      _exit(127);
    }
    const auto deadline = start + std::chrono::seconds(20);
    bool shown = false;
    while (!shown && Clock::now() < deadline) {
      pollfd fd = {ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, 50);
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
      }
      shown = Viewable(display, title);
    }
    if (!shown) {
      std::fprintf(stderr, "e2e_startup: no window titled '%s' within 20 s\n", title.c_str());
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 1;
    }
    mapped.push_back(Ms(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    resident.push_back(ResidentMegabytes(pid));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // Let the window manager forget the window before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::printf("window viewable after %.1f ms (median of %d; fastest %.1f ms), resident %.1f MB\n",
              Median(mapped), runs, *std::min_element(mapped.begin(), mapped.end()),
              Median(resident));
  XCloseDisplay(display);
  return 0;
}
