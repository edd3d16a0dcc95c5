// The control channel: one command per line, answered by zero or more data lines and then a last
// line that is either "ok" or "error: <why>". Commands:
//
//   plug NAME [vid=N] [pid=N] [version=N] [hidraw=N] [bus=usb|virtual] [name=TEXT] [uniq=TEXT]
//             [descriptor=HEX] [refuse]      plug a new device (numbers decimal or 0x hex);
//                                            NAME alone plugs an unplugged device again
//   unplug NAME | remove NAME                unplug (remove also forgets the device)
//   temp NAME RAW                            temperature report, RAW in 1/16 degree (16 bits)
//   buttons NAME BITS                        button report (bit k-1 set: button k up)
//   press NAME K | release NAME K            hold or let go of button K (1..6)
//   send NAME HEX                            any input report, as the device sends it
//   leds NAME                                every output report received, one per line ("00 05")
//   list                                     one line per device
//   quit                                     ends vboard
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/vboard/board.hpp"

namespace vboard {

// Runs one command line against the board. Data lines go to `out`; gives an error text, empty on
// success. `quit` calls on_quit.
std::string Execute(Board& board, const std::string& line, std::vector<std::string>& out,
                    const std::function<void()>& on_quit = {});

// The control socket's path when none is given: $VBOARD_CONTROL, else $XDG_RUNTIME_DIR/vboard.sock,
// else /tmp/vboard-<uid>.sock.
std::string DefaultControlPath();

// Serves the control channel on a Unix socket, on a thread of its own, one command at a time.
class ControlServer {
 public:
  ControlServer(Board& board, std::function<void()> on_quit);
  ~ControlServer();  // stops and removes the socket
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Gives an error text, empty on success. Fails when another vboard answers on the path.
  std::string Listen(const std::string& path);

 private:
  void Serve();

  Board& board_;
  std::function<void()> on_quit_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

// Talks to a ControlServer.
class ControlClient {
 public:
  explicit ControlClient(std::string path) : path_(std::move(path)) {}
  // Sends one command and gives its error text (empty on "ok"); data lines go to `out`.
  std::string Call(const std::string& command, std::vector<std::string>* out = nullptr) const;

 private:
  std::string path_;
};

}  // namespace vboard
