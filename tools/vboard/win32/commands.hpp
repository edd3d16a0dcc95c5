// The Windows board's control commands: the Linux board's (tools/vboard/commands.hpp), of which
// the plug options that shape sysfs (bus, name, uniq, descriptor) change nothing here, and
//
//   interfaces                    the device paths of the plugged devices, in enumeration order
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
