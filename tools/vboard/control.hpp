// The Linux board's control channel: the commands of commands.hpp on a Unix socket.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/vboard/account.hpp"
#include "tools/vboard/board.hpp"
#include "tools/vboard/commands.hpp"

namespace vboard {

// The control socket's path when none is given: $VBOARD_CONTROL; else vboard.sock in
// $XDG_RUNTIME_DIR when that folder belongs to `user`; else /tmp/vboard-<user>/control.sock.
std::string DefaultControlPath(uid_t user = ::getuid());

// Checks that the folder holding a default control socket is a folder (not a link) of `user`
// that no other account may enter, so that no one else can take the socket's name first or
// answer in its place; with `make`, first makes it (mode 0700, owned by user and group) when it
// is missing. Gives an error text, empty on success.
std::string SecureControlFolder(const std::string& socket_path, uid_t user, gid_t group, bool make);

// Serves the control channel on a Unix socket, on a thread of its own, one command at a time.
class ControlServer {
 public:
  ControlServer(Board& board, std::function<void()> on_quit);
  ~ControlServer();  // stops and removes the socket
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Gives an error text, empty on success. Fails when another vboard answers on the path. Only
  // `owner` may connect: vboard's own user unless it serves another, whose file rights then make
  // the socket (so the path must lie where that user may write).
  std::string Listen(const std::string& path, uid_t owner = ::geteuid(), gid_t group = ::getegid());

 private:
  void Serve();

  Board& board_;
  std::function<void()> on_quit_;
  std::string path_;
  Account owner_{};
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
