// A bare FLTK window, the floor the panels' start-up, memory and idle cost are held against:
//   bare_window WIDTH HEIGHT TITLE [TIMER_MS [FOLDER]]
// shows an empty window of that client size and runs FLTK's loop until it is closed, with a
// timer every TIMER_MS when asked for one (as the panels' presence check ticks). The timer does
// nothing, or, given a FOLDER, reads that folder's names from the start, as the least a presence
// check that looks for a device among the system's entries can do.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <dirent.h>

#include <cstdlib>

namespace {

double period_s = 0;
DIR* folder = nullptr;

void Tick(void*) {
  if (folder != nullptr) {
    ::rewinddir(folder);
    while (::readdir(folder) != nullptr) {
    }
  }
  Fl::repeat_timeout(period_s, Tick);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) return 2;
  Fl_Window window(std::atoi(argv[1]), std::atoi(argv[2]), argv[3]);
  window.end();
  window.show();
  if (argc >= 5) {
    period_s = std::atoi(argv[4]) / 1000.0;
    Fl::add_timeout(period_s, Tick);
  }
  if (argc == 6 && (folder = ::opendir(argv[5])) == nullptr) return 1;
  return Fl::run();
}
