// A bare FLTK window, the floor the panels' start-up, memory and idle cost are held against:
//   bare_window WIDTH HEIGHT TITLE [TIMER_MS]
// shows an empty window of that client size and runs FLTK's loop until it is closed, with a
// timer that does nothing every TIMER_MS when asked for one (as the panels' presence check ticks).
#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <cstdlib>

namespace {

double period_s = 0;

void Tick(void*) { Fl::repeat_timeout(period_s, Tick); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  Fl_Window window(std::atoi(argv[1]), std::atoi(argv[2]), argv[3]);
  window.end();
  window.show();
  if (argc == 5) {
    period_s = std::atoi(argv[4]) / 1000.0;
    Fl::add_timeout(period_s, Tick);
  }
  return Fl::run();
}
