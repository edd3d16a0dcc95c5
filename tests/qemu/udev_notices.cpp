// Runs inside the guest once udevd runs: the Linux notice source, with its watch on /dev switched
// off, must tell of the board's plug and unplug through udev alone, each once udev has finished
// with the node (the guest's rule gives the node kUdevMode), and must keep doing so after its
// socket overflowed while a callback ran. Prints the verdict on the console.
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "hid/hid.hpp"
#include "platform/notify/linux/dev_watch_source.hpp"
#include "tests/qemu/exchange.hpp"
#include "tools/vboard/uhid_transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the guest runs under software emulation on a busy machine.
constexpr auto kStepTimeout = 20s;
// The mode the guest's udev rule gives the board's node; the kernel makes it 0600.
constexpr fs::perms kUdevMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write;
// The most a socket's owner may ask for its receive buffer without CAP_NET_ADMIN, as a desktop
// program runs; while it is this small, a few udev messages overflow a monitor's socket.
constexpr const char* kBufferLimit = "/proc/sys/net/core/rmem_max";
constexpr const char* kTinyBuffer = "4608";

// What a rescan found, as a program would on a notice.
struct Sight {
  bool present = false;
  bool mode_set = false;  // the node carries the mode udev gives it
};

Sight Look() {
  Sight sight;
  sight.present = hid::HidDevicePresent(qemu_test::kProduct, qemu_test::kVendor) == 1;
  for (const auto& entry : fs::directory_iterator("/dev")) {
    if (!entry.path().filename().string().starts_with("hidraw")) continue;
    std::error_code error;
    sight.mode_set = (fs::status(entry.path(), error).permissions() & fs::perms::mask) == kUdevMode;
  }
  return sight;
}

// A notice source watching udev alone, with what each of its callbacks saw. The first callback
// can be held until Release(), so that messages pile up in the monitor's socket.
class Watch {
 public:
  explicit Watch(bool hold_first) : hold_(hold_first) {}
  ~Watch() {
    Release();
    source_.Stop();
  }

  bool Start() {
    return source_.Start([this] {
      const Sight sight = Look();
      std::unique_lock lock(mutex_);
      sights_.push_back(sight);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
    });
  }
  // Waits for a callback after the first `seen` that satisfies `wanted`; false after the timeout.
  bool WaitFor(std::size_t seen, const std::function<bool(const Sight&)>& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kStepTimeout, [&] {
      for (std::size_t i = seen; i < sights_.size(); ++i) {
        if (wanted(sights_[i])) return true;
      }
      return false;
    });
  }
  std::size_t Seen() {
    std::lock_guard lock(mutex_);
    return sights_.size();
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  notify::DevWatchSource source_{{.dev_dir = ""}};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sight> sights_;
  bool hold_;
};

// Runs a program and says whether it exited with 0.
bool Run(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Raises or drops CAP_NET_ADMIN for the calling thread: without it, libudev cannot force its
// monitor's receive buffer past the limit.
bool SetNetAdmin(bool on) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  std::uint32_t& effective = data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective;
  effective = on ? effective | CAP_TO_MASK(CAP_NET_ADMIN) : effective & ~CAP_TO_MASK(CAP_NET_ADMIN);
  return syscall(SYS_capset, &header, data) == 0;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

std::string ReadLine(const std::string& path) {
  std::string line;
  std::getline(std::ifstream(path), line);
  return line;
}

int Fail(const std::string& what) {
  std::cout << "qemu-notice-verdict: fail: " << what << std::endl;
  return 1;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  hid::HidOpenLibraries();
  vboard::UhidTransport transport;
  const vboard::Serial board = 1;
  int hidraw = -1;
  const auto plugged = [](const Sight& sight) { return sight.present && sight.mode_set; };
  const auto unplugged = [](const Sight& sight) { return !sight.present; };

  {
    Watch watch(false);
    if (!watch.Start()) return Fail("the notice source does not start (is udevd running?)");
    if (const std::string error = transport.Attach(board, vboard::DeviceConfig{}, hidraw); !error.empty()) {
      return Fail(error);
    }
    if (!watch.WaitFor(0, plugged)) {
      return Fail("no notice found the board plugged and its node set up by udev");
    }
    const std::size_t seen = watch.Seen();
    transport.Detach(board);
    if (!watch.WaitFor(seen, unplugged)) return Fail("no notice found the board unplugged");
  }

  // Messages for the board pile up while the first callback is held, until the monitor's socket
  // overflows; the source must then ask for a rescan and go on telling of changes.
  const std::string limit = ReadLine(kBufferLimit);
  if (!WriteFile(kBufferLimit, kTinyBuffer) || !SetNetAdmin(false)) {
    return Fail("the monitor's receive buffer cannot be kept small");
  }
  Watch watch(true);
  const bool started = watch.Start();
  if (!SetNetAdmin(true) || !WriteFile(kBufferLimit, limit)) {
    return Fail("CAP_NET_ADMIN or the buffer limit cannot be restored");
  }
  if (!started) return Fail("the second notice source does not start");
  if (const std::string error = transport.Attach(board, vboard::DeviceConfig{}, hidraw); !error.empty()) {
    return Fail(error);
  }
  if (!watch.WaitFor(0, plugged)) return Fail("no notice found the board plugged again");
  const std::string uevent = "/sys/class/hidraw/hidraw" + std::to_string(hidraw) + "/uevent";
  for (int i = 0; i < 32; ++i) {
    if (!WriteFile(uevent, "change")) return Fail("no change event could be raised through " + uevent);
  }
  if (!Run({"/bin/udevadm", "settle", "--timeout=20"})) return Fail("udevadm settle failed");
  watch.Release();
  const std::size_t seen = watch.Seen();
  transport.Detach(board);
  if (!watch.WaitFor(seen, unplugged)) return Fail("after an overflow, no notice found the board unplugged");

  hid::HidCloseLibraries();
  std::cout << "qemu-notice-verdict: pass" << std::endl;
  return 0;
}
