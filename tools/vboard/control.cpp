/*
 * Carries the control commands over a Unix socket. Listen binds a socket with no group or other
 * permission bits and starts a thread. That thread polls a stop eventfd, the listener and every
 * client, cuts each client's bytes into lines and answers each line with Execute's data lines,
 * then ok or error. ControlClient makes one connection per command and reads until that closing
 * line. The destructor wakes the thread through the eventfd and joins it before it closes and
 * unlinks the socket.
 */
#include "tools/vboard/control.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace vboard {

// XDG_RUNTIME_DIR counts only when stat succeeds and user owns it. Otherwise uid 1000 gets
// /tmp/vboard-1000/control.sock.
std::string DefaultControlPath(uid_t user) {
  if (const char* path = std::getenv("VBOARD_CONTROL"); path != nullptr && *path != '\0') {
    return path;
  }
  struct stat st {};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0' && ::stat(runtime, &st) == 0 && st.st_uid == user) {
    return std::string(runtime) + "/vboard.sock";
  }
  return "/tmp/vboard-" + std::to_string(user) + "/control.sock";
}

std::string SecureControlFolder(const std::string& socket_path, uid_t user, gid_t group,
                                bool make) {
  // Everything before the last slash: /tmp/vboard-1000/control.sock gives /tmp/vboard-1000.
  const std::string folder = socket_path.substr(0, socket_path.rfind('/'));
  // A failing mkdir, for example on an existing folder, is no error here; the checks below decide.
  // A folder made here but not chowned is removed again.
  if (make && ::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), user, group) != 0) {
    const std::string error = "cannot give " + folder + " to its user: " + std::strerror(errno);
    ::rmdir(folder.c_str());
    return error;
  }
  struct stat st {};
  // lstat does not follow links, so a link in the folder's place fails S_ISDIR.
  if (::lstat(folder.c_str(), &st) != 0) {
    return "no vboard answers on " + socket_path + ": " + std::strerror(errno);
  }
  // Any group or other bit fails: 0700 passes, 0750 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != user || (st.st_mode & 077) != 0) {
    return folder + " is not a folder that only user " + std::to_string(user) +
           " may enter: remove it, or choose the socket with --control or VBOARD_CONTROL";
  }
  return {};
}

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence >=.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. Short sends loop until
    // all is out.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ControlServer::ControlServer(Board& board, std::function<void()> on_quit)
    : board_(board), on_quit_(std::move(on_quit)) {}

ControlServer::~ControlServer() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // The eventfd write wakes Serve's poll. The descriptors close only after the join, so Serve
    // never polls a closed one.
    [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    // Unlinked with the same file rights the socket was made with.
    const FileRightsOf rights(owner_);
    ::unlink(path_.c_str());
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::string ControlServer::Listen(const std::string& path, uid_t owner, gid_t group) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return "control socket path too long: " + path;
  if (owner != ::geteuid() && ::geteuid() != 0) {
    return "only root may give the control socket to user " + std::to_string(owner);
  }
  owner_ = Account{owner, group};
  {
    // A vboard that serves another user touches the socket's path with that user's file rights
    // alone: the socket is the user's from the start, and a link the user puts in its place, or
    // in place of its folder, leads nowhere the user could not go.
    const FileRightsOf rights(owner_);
    // An ok to list means a live server holds the path. Any error, such as a refused connect to a
    // stale socket, lets Listen take the name over.
    if (ControlClient(path).Call("list").empty()) return "another vboard answers on " + path;
    ::unlink(path.c_str());  // a socket left behind by a vboard that died
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return std::string("cannot make a socket: ") + std::strerror(errno);
    // The socket file gets no group or other bits, so only its owner and root may connect.
    const mode_t old_mask = ::umask(0077);  // the board obeys its user only
    const int bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0 || ::listen(listen_fd_, 8) != 0) {
      const std::string error = "cannot listen on " + path + ": " + std::strerror(errno);
      // Only a name that bind made is unlinked.
      if (bound == 0) ::unlink(path.c_str());
      ::close(listen_fd_);
      listen_fd_ = -1;
      return error;
    }
  }
  path_ = path;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
  return {};
}

void ControlServer::Serve() {
  std::map<int, std::string> clients;  // fd -> bytes received but not yet a whole line
  for (;;) {
    // Rebuilt each turn because clients change: stop first, listener second, then the clients in
    // fd order.
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [fd, pending] : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients[fd];
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char chunk[512];
      // Hangups and errors also lead here; a recv giving zero or less closes the client.
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        clients.erase(fd);
        continue;
      }
      std::string& pending = clients[fd];
      pending.append(chunk, static_cast<std::size_t>(n));
      bool alive = true;
      // Every whole line is run in order, so several commands may arrive in one chunk. Bytes after
      // the last newline wait for the next recv.
      for (auto end = pending.find('\n'); alive && end != std::string::npos;
           end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::vector<std::string> out;
        const std::string error = Execute(board_, line, out, on_quit_);
        std::string reply;
        for (const auto& data : out) reply += data + "\n";
        reply += error.empty() ? "ok\n" : "error: " + error + "\n";
        alive = SendAll(fd, reply);
      }
      // A line growing past 64 KiB without a newline, or a failed reply, drops the client.
      if (!alive || pending.size() > 65536) {
        ::close(fd);
        clients.erase(fd);
      }
    }
  }
  for (const auto& [fd, pending] : clients) ::close(fd);
}

std::string ControlClient::Call(const std::string& command, std::vector<std::string>* out) const {
  sockaddr_un address;
  if (!FillAddress(path_, address)) return "control socket path too long: " + path_;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("cannot make a socket: ") + std::strerror(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string error = "no vboard answers on " + path_ + ": " + std::strerror(errno);
    ::close(fd);
    return error;
  }
  // Stays when the server closes before an ok or error line.
  std::string error = "the connection ended without an answer";
  if (SendAll(fd, command + "\n")) {
    std::string received;
    char chunk[4096];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
      for (auto end = received.find('\n'); end != std::string::npos; end = received.find('\n')) {
        const std::string line = received.substr(0, end);
        received.erase(0, end + 1);
        if (line == "ok") {
          error.clear();
          done = true;
        } else if (line.rfind("error: ", 0) == 0) {
          // Strips the seven characters of "error: ".
          error = line.substr(7);
          done = true;
        } else if (out != nullptr) {
          out->push_back(line);
        }
        if (done) break;
      }
    }
  }
  ::close(fd);
  return error;
}

}  // namespace vboard
