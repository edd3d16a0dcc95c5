/*
 * Sets up sandbox mode and runs devices in it. SandboxProblem tries the namespaces in a child
 * process, and EnterSandbox moves this process into them and covers /sys/class/hidraw,
 * /sys/devices and /dev with tmpfs mounts that keep the wanted real entries. SandboxTransport
 * makes each device appear as a HidrawFs file, a SysfsTree entry and a /dev link to that file, and
 * maps serials to hidraw numbers so it can undo them. LeaveSandbox removes the FUSE folder once
 * the transport is gone.
 */
#include "tools/vboard/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

namespace vboard {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The flush turns a failed open or write into false; proc files such as uid_map take effect on the
// write itself.
bool WriteProcFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Mounts a tmpfs over `dir` and brings back each old entry for which keep(name) holds: folders
// and device nodes by bind mounts, links as links.
std::string CoverKeeping(const std::string& dir, const std::function<bool(const char*)>& keep) {
  // This is opened before the tmpfs goes on top, so the descriptor still reaches the covered
  // folder, which is the only way to its old entries afterwards.
  const int old = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (old < 0) return Errno("cannot open " + dir);
  // The listing gets a duplicate so that closedir releases its own descriptor, while old stays
  // usable for fstatat and openat.
  DIR* listing = ::fdopendir(::dup(old));
  if (listing == nullptr) {
    ::close(old);
    return Errno("cannot list " + dir);
  }
  std::string error;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, "mode=755") != 0) {
    error = Errno("cannot mount a tmpfs on " + dir);
  }
  while (error.empty()) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || !keep(name)) continue;
    struct stat st {};
    if (::fstatat(old, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    const std::string target = dir + "/" + name;
    if (S_ISLNK(st.st_mode)) {
      char link[4096];
      const ssize_t n = ::readlinkat(old, name, link, sizeof link - 1);
      if (n < 0) continue;
      link[n] = '\0';
      if (::symlink(link, target.c_str()) != 0) error = Errno("cannot link " + target);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A bind mount needs a target of the same kind: a folder for a folder, and an empty file for
      // anything else that is not a link.
      if (::mkdir(target.c_str(), st.st_mode & 07777) != 0) error = Errno("cannot make " + target);
    } else {
      const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) {
        error = Errno("cannot make " + target);
        continue;
      }
      ::close(fd);
    }
    // The old entry is reached through the descriptor of its covered folder.
    const int source = ::openat(old, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) continue;
    // The name under dir now resolves into the tmpfs, so mount reaches the old entry through the
    // /proc path of the O_PATH descriptor. MS_REC carries along any mounts beneath it.
    const std::string source_path = "/proc/self/fd/" + std::to_string(source);
    if (::mount(source_path.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      error = Errno("cannot bring back " + target);
    }
    ::close(source);
  }
  ::closedir(listing);
  ::close(old);
  return error;
}

bool IsHidrawNode(const char* name) { return std::strncmp(name, "hidraw", 6) == 0; }

// Enters the namespaces the sandbox is made in: a mount namespace, inside a new user namespace
// when not root. Gives an error text, empty on success.
std::string Unshare() {
  // Root may unshare a mount namespace directly; anyone else gets mount rights only inside a new
  // user namespace.
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) == 0) return {};
    return Errno("cannot make a private mount namespace") +
           ". In a container this needs CAP_SYS_ADMIN (for example docker run --privileged).";
  }
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) return {};
  return Errno("cannot make a user namespace") +
         ". User namespaces are disabled for normal users here: enable them "
         "(sudo sysctl -w kernel.unprivileged_userns_clone=1 user.max_user_namespaces=15000, "
         "and on systems that restrict them through AppArmor "
         "kernel.apparmor_restrict_unprivileged_userns=0), or run as root.";
}

std::string FuseProblem() {
  struct stat st {};
  if (::stat("/dev/fuse", &st) != 0) {
    return "FUSE is not available: /dev/fuse does not exist. Load the module "
           "(sudo modprobe fuse) and install fuse3 (sudo apt-get install fuse3).";
  }
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return Errno("cannot open /dev/fuse") +
           ". Run as root, or let users use FUSE (sudo chmod 0666 /dev/fuse, as Debian does).";
  }
  ::close(fd);
  return {};
}

}  // namespace

// The child's unshare leaves the caller's namespaces unchanged. The child writes its error text,
// or nothing on success, and an empty read then falls through to the FUSE check.
std::string SandboxProblem() {
  // The namespaces are tried in a child, which ends at once.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Errno("cannot make a pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string error = Unshare();
    [[maybe_unused]] const auto n = ::write(report[1], error.data(), error.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // With the parent's write end closed above, read sees end of file once the child exits; without
  // that close, the loop would block.
  std::string error;
  char chunk[512];
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) {
    error.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  if (child < 0) return Errno("cannot start a process");
  ::waitpid(child, nullptr, 0);
  return error.empty() ? FuseProblem() : error;
}

std::string EnterSandbox(SandboxPaths& paths) {
  if (std::string problem = FuseProblem(); !problem.empty()) return problem;
  // These are read before unsharing, because inside the new user namespace the IDs are unmapped
  // until the maps below are written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (std::string error = Unshare(); !error.empty()) return error;
  // setgroups must be denied before an unprivileged process may write gid_map. A map such as "0
  // 1000 1" maps one ID: root inside to 1000 outside.
  if (uid != 0) {
    // Root inside the namespace is the calling user outside.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user into the new user namespace";
    }
  }
  // Without this, the tmpfs mounts below could propagate back to the namespace this one was copied
  // from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("cannot make the mounts private");
  }

  char folder[] = "/tmp/vboard.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return Errno("cannot make a folder under /tmp");
  paths.fuse = folder;

  struct stat st {};
  std::string error;
  // An existing /sys/class/hidraw is hidden under its own tmpfs. Otherwise /sys/class is covered,
  // keeping every entry, so that hidraw can be made in a writable tmpfs.
  if (::stat("/sys/class/hidraw", &st) == 0) {
    if (::mount("tmpfs", "/sys/class/hidraw", "tmpfs", MS_NOSUID, "mode=755") != 0) {
      error = Errno("cannot mount a tmpfs on /sys/class/hidraw");
    }
  } else {
    error = CoverKeeping("/sys/class", [](const char*) { return true; });
    if (error.empty() && ::mkdir("/sys/class/hidraw", 0755) != 0) {
      error = Errno("cannot make /sys/class/hidraw");
    }
  }
  if (error.empty()) error = CoverKeeping("/sys/devices", [](const char*) { return true; });
  if (error.empty()) {
    error = CoverKeeping("/dev", [](const char* name) { return !IsHidrawNode(name); });
  }
  if (!error.empty()) ::rmdir(folder);
  return error;
}

namespace {

// Processes other than this one in this one's mount namespace.
std::vector<pid_t> OthersInNamespace() {
  // Namespaces are compared by the text of their ns/mnt link. /proc entries that are not numbers
  // give 0 from atoi and are skipped, as are processes whose link cannot be read.
  char own[64] = {};
  if (::readlink("/proc/self/ns/mnt", own, sizeof own - 1) < 0) return {};
  std::vector<pid_t> others;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return others;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    char ns[64] = {};
    const std::string link = "/proc/" + std::string(entry->d_name) + "/ns/mnt";
    if (::readlink(link.c_str(), ns, sizeof ns - 1) > 0 && std::strcmp(ns, own) == 0) {
      others.push_back(pid);
    }
  }
  ::closedir(proc);
  return others;
}

}  // namespace

void EndTheRest() {
  // Each round signals every process found, then polls every 10 ms for up to 200 tries. SIGKILL
  // goes only to the processes that outlasted SIGTERM.
  for (const int signal : {SIGTERM, SIGKILL}) {
    std::vector<pid_t> others = OthersInNamespace();
    for (pid_t pid : others) ::kill(pid, signal);
    for (int i = 0; i < 200 && !others.empty(); ++i) {  // up to 2 s
      ::usleep(10000);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {}  // reap our own children
      others = OthersInNamespace();
    }
    if (others.empty()) return;
  }
}

void LeaveSandbox(const SandboxPaths& paths) {
  if (!paths.fuse.empty()) ::rmdir(paths.fuse.c_str());
}

// paths_ is declared before tree_ and so is filled first; tree_ must read paths_, not the
// moved-from parameter.
SandboxTransport::SandboxTransport(SandboxPaths paths)
    : paths_(std::move(paths)), tree_(paths_.sys) {}

// Every attached device loses its sysfs entries and /dev link before the FUSE file system goes
// away.
SandboxTransport::~SandboxTransport() {
  for (const auto& [serial, hidraw] : hidraw_of_) {
    tree_.Remove(hidraw);
    ::unlink(NodePath(hidraw).c_str());
  }
  fs_.Unmount();
}

std::string SandboxTransport::Start() { return fs_.Mount(paths_.fuse, paths_.owner); }

void SandboxTransport::SetOutputSink(OutputSink sink) { fs_.SetOutputSink(std::move(sink)); }

std::string SandboxTransport::NodePath(int hidraw) const {
  return paths_.dev + "/hidraw" + std::to_string(hidraw);
}

// The wanted number is used as given. The steps go FUSE file, then /dev link, then sysfs tree, and
// a failure undoes the steps already taken.
std::string SandboxTransport::Attach(Serial serial, const DeviceConfig& config, int& hidraw) {
  const std::string node = NodePath(hidraw);
  const std::string file = paths_.fuse + "/hidraw" + std::to_string(hidraw);
  fs_.Add(serial, hidraw, config);
  // The node comes first, so that a scan that finds the class link can always open it.
  if (::symlink(file.c_str(), node.c_str()) != 0) {
    const std::string error = Errno("cannot make " + node);
    fs_.Remove(serial);
    return error;
  }
  if (std::string error = tree_.Add(hidraw, config); !error.empty()) {
    ::unlink(node.c_str());
    fs_.Remove(serial);
    return error;
  }
  // udev's change of permissions: the event that tells watchers the node is ready.
  ::utimensat(AT_FDCWD, node.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  hidraw_of_[serial] = hidraw;
  return {};
}

// The FUSE file goes first, so open handles fail; touching and then unlinking the link gives
// IN_ATTRIB and then IN_DELETE. An unknown serial is ignored.
void SandboxTransport::Detach(Serial serial) {
  auto it = hidraw_of_.find(serial);
  if (it == hidraw_of_.end()) return;
  const std::string node = NodePath(it->second);
  fs_.Remove(serial);
  tree_.Remove(it->second);
  ::utimensat(AT_FDCWD, node.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  ::unlink(node.c_str());
  hidraw_of_.erase(it);
}

bool SandboxTransport::Deliver(Serial serial, const Bytes& report) {
  return fs_.Deliver(serial, report);
}

int SandboxTransport::OpenCount(Serial serial) const { return fs_.OpenCount(serial); }

}  // namespace vboard
