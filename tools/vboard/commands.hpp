// The board's control commands, one per line, answered by zero or more data lines and then a last
// line that is either "ok" or "error: <why>". The Linux board takes them on a Unix socket
// (control.hpp), the Windows stand-in on a named pipe and its standard input. Commands:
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
#include <vector>

#include "tools/vboard/board.hpp"

namespace vboard {

// Runs one command line against the board. Data lines go to `out`; gives an error text, empty on
// success. `quit` calls on_quit.
std::string Execute(Board& board, const std::string& line, std::vector<std::string>& out,
                    const std::function<void()>& on_quit = {});

}  // namespace vboard
