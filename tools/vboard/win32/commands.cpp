#include "tools/vboard/win32/commands.hpp"

#include <windows.h>
#include <dbt.h>

#include <sstream>
#include <vector>

#include "tools/vboard/commands.hpp"

namespace vboard::win32 {

std::string Execute(Board& board, const PipeTransport& transport, const std::string& line,
                    const std::function<void()>& on_quit) {
  std::istringstream words(line);
  std::string verb, extra;
  words >> verb;
  std::string answer;
  if (verb == "interfaces" && !(words >> extra)) {
    for (const auto& path : transport.InterfacePaths()) answer += path + "\n";
    return answer + "ok\n";
  }
  std::vector<std::string> out;
  const std::string error = vboard::Execute(board, line, out, on_quit);
  for (const auto& data : out) answer += data + "\n";
  if (!error.empty()) return answer + "error: " + error + "\n";
  if (verb == "plug" || verb == "unplug" || verb == "remove") {
    // Posted, not sent: a window that lists the devices at once asks this board, which must not
    // be waiting for that window.
    ::PostMessageA(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  }
  return answer + "ok\n";
}

}  // namespace vboard::win32
