// `boardctl doctor` on Windows: each board's refused open with the system's own text and what
// it usually means, or what to look at when no board is listed.
#include <windows.h>

#include "boardctl/commands.hpp"
#include "boardctl/format.hpp"

namespace boardctl {

// Prints one block per selected board and returns an exit code. With no board, it prints where to
// look in Device Manager and returns kUnavailable.
int Doctor(const Context& context) {
  Output& out = context.out;
  const auto boards = context.SelectedBoards();
  if (boards.empty()) {
    out.Line(context.NoBoardText());
    out.Line("  check    is the board plugged in? Device Manager should list it under \"Human "
             "Interface Devices\"");
    out.Line("  driver   if it is listed under \"Universal Serial Bus devices\" or as a libusb or "
             "WinUSB device instead, a generic USB driver was put in place of the HID one: in "
             "Device Manager open the device, Driver, Uninstall device (with its driver "
             "software), then unplug and replug the board");
    return kUnavailable;
  }
  int exit = kOk;
  for (const auto& board : boards) {
    out.Line(BoardText(board));
    if (board.access == boards::Access::kReady) {
      out.Line("  ok       the board opens for reading and writing");
      continue;
    }
    out.Line("  problem  the open fails: " + board.reason + " (error " +
             std::to_string(board.error) + ")");
    // Both of these open errors are read as another program holding the device, and the next pair
    // as the board vanishing. Every other code falls through to the driver advice.
    if (board.error == ERROR_ACCESS_DENIED || board.error == ERROR_SHARING_VIOLATION) {
      out.Line("  meaning  another program holds the board exclusively: close the other programs");
      out.Line("           that use it (a panel, a vendor tool, a virtual machine that captured it)");
    } else if (board.error == ERROR_FILE_NOT_FOUND || board.error == ERROR_DEVICE_NOT_CONNECTED) {
      out.Line("  meaning  the board went away while it was being opened: plug it in again");
    } else {
      out.Line("  meaning  the HID driver refused the board: unplug it and plug it in again; if "
               "that does not help, reinstall its driver in Device Manager");
    }
    const int code = ExitFor(board);
    // The first code stored replaces kOk, and a later kNoPermission replaces any earlier code. So
    // no-permission outranks other failures, and when every board is ready the result stays kOk.
    if (exit == kOk || code == kNoPermission) exit = code;
  }
  return exit;
}

}  // namespace boardctl
