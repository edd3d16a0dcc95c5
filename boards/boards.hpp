// Every attached demo board with what identifies it stably, and whether this process may use it,
// over the system's HID services (hidsys::System()). Shared by the console tool and the panels'
// diagnosis line.
//
// A board is listed when a present HID interface carries the board's vendor and product ids; it
// is then tried with an open for reading and writing, which is what tells "ready" from "no
// permission" (the real access, whatever the files say), and closed again at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hidsys/services.hpp"

namespace boards {

enum class Access {
  kReady,         // opens for reading and writing
  kNoPermission,  // the open was refused: access denied
  kFailed,        // the open failed for another reason (the system's text says which)
};

struct Board {
  std::string path;    // the system's device path: /dev/hidrawN, or the Windows interface path
  std::string port;    // the USB port path (Linux "1-1.4"), or the Windows device instance; may be empty
  std::string serial;  // the serial number string; empty when the device has none
  std::uint16_t version = 0;  // bcdDevice; 0 where the system gives none
  Access access = Access::kFailed;
  std::string reason;  // the system's own text for a failed open
  long error = 0;      // the system's error number for a failed open (errno, GetLastError)
};

// "ready", "no permission", "error".
const char* AccessName(Access access);

// Every board the system lists now, in its order.
std::vector<Board> List();

// Boards chosen by identifiers; an empty field chooses every board.
struct Selector {
  std::string path;
  std::string port;
  std::string serial;

  bool Empty() const { return path.empty() && port.empty() && serial.empty(); }
  bool Matches(const Board& board) const;
};
std::vector<Board> Matching(const std::vector<Board>& boards, const Selector& selector);

// An open board: reads and writes raw reports (report id first). Cancel() may be called from any
// thread while another reads; the owner closes the connection only once no read is under way.
class Connection {
 public:
  // Opens `path` for reading and writing; on failure, `failure` (when given) holds the reason.
  static std::optional<Connection> Open(const std::string& path, Board* failure = nullptr);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;

  // One input report into `buffer`; its length, or nothing when the read failed or was cancelled.
  std::optional<std::size_t> Read(std::span<std::uint8_t> buffer);
  // One output report; false with the system's reason in `reason` when it was not written whole.
  bool Write(std::span<const std::uint8_t> report, std::string& reason);
  // Ends a read under way, and every later read, at once.
  void Cancel();
  // Whether the device is still attached (its attributes can be read through the handle).
  bool Attached();

 private:
  explicit Connection(hidsys::Handle handle) : handle_(handle) {}
  hidsys::Handle handle_;
};

// Platform details, defined per platform.
namespace detail {
// Fills port and serial of a listed board.
void Describe(Board& board);
// The error of the call that just failed (errno, GetLastError) and the system's text; for an open
// of `path` that failed, asked of the node itself where the system keeps no error of its own.
void LastError(const std::string& path, Board& board);
// The system's error text for an error number.
std::string ErrorText(long error);
// Whether an error number means access denied.
bool IsAccessDenied(long error);
}  // namespace detail

}  // namespace boards
