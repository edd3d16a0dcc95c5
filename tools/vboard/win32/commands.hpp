// The Windows board's control commands: those of the Linux board that the stand-in can honour,
// one command per line, answered by data lines and a last line "ok" or "error: <why>".
//
//   plug NAME [vid=N] [pid=N] [version=N] [hidraw=N] [refuse]
//                                 a new device (numbers decimal or 0x hex; hidraw=N sets its
//                                 place in the enumeration order); NAME alone plugs it again
//   unplug NAME | remove NAME     unplug (remove also forgets the device)
//   temp NAME RAW | buttons NAME BITS | press NAME K | release NAME K | send NAME HEX
//   leds NAME                     every output report received, one per line ("00 05")
//   list                          one line per device, with "opens=N" while it is plugged
//   interfaces                    the device paths of the plugged devices, in enumeration order
//   quit
//
// After each plug and unplug every top-level window gets WM_DEVICECHANGE with
// DBT_DEVNODES_CHANGED, as the system sends it.
#pragma once

#include <functional>
#include <string>

#include "tools/vboard/board.hpp"
#include "tools/vboard/win32/pipe_transport.hpp"

namespace vboard::win32 {

// The answer to one command line, its last line included, each line ended by '\n'.
std::string Execute(Board& board, const PipeTransport& transport, const std::string& line,
                    const std::function<void()>& on_quit);

}  // namespace vboard::win32
