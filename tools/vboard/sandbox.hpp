// Sandbox mode: where the kernel cannot make HID devices (no uhid), the board is imitated inside
// a private mount namespace, in which
//   - /sys/class/hidraw is a tmpfs holding links into a fake device tree under /sys/devices
//     (a tmpfs that keeps every real entry of /sys/devices and adds vboard_hcd.0/),
//   - /dev is a tmpfs that keeps every real entry (null, zero, urandom, tty, fuse, pts, shm, ...)
//     except the real hidraw nodes, and /dev/hidrawN is a link to a file of a FUSE file system
//     (hidraw_fs.hpp) that behaves like a hidraw node.
// Programs started inside see only the virtual devices, through the same paths as real ones.
// /tmp and everything else stay shared, so the X11 socket and the control socket are reachable.
//
// The link makes a node appear and vanish in one step and lets /dev's watchers see the events a
// devtmpfs node raises: IN_CREATE then IN_ATTRIB on plug, IN_ATTRIB then IN_DELETE on unplug.
#pragma once

#include <optional>
#include <string>

#include "tools/vboard/hidraw_fs.hpp"
#include "tools/vboard/sysfs_tree.hpp"
#include "tools/vboard/account.hpp"
#include "tools/vboard/transport.hpp"

namespace vboard {

struct SandboxPaths {
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string fuse;              // an empty folder the FUSE file system is mounted on
  std::optional<Account> owner;  // the nodes' account, when not vboard's own
};

// Says what stops sandbox mode here, with what to do about it; empty when nothing does. Tries the
// namespaces in a child process: call it while the process has a single thread.
std::string SandboxProblem();

// Enters a new mount namespace (inside a new user namespace when not root) and covers /sys and
// /dev as described above. Must be called while the process has a single thread. Fills in
// paths.fuse with a fresh folder under /tmp. Gives an error text, empty on success.
std::string EnterSandbox(SandboxPaths& paths);

// Ends every other process still inside the sandbox (SIGTERM, then SIGKILL after a grace
// period), so that nothing started in it outlives it: commands that went on in the background,
// or whose parent shell was ended.
void EndTheRest();

// Removes the folder EnterSandbox made under /tmp (call after the transport is gone).
void LeaveSandbox(const SandboxPaths& paths);

class SandboxTransport : public Transport {
 public:
  explicit SandboxTransport(SandboxPaths paths);
  ~SandboxTransport() override;

  // Mounts the FUSE file system. Gives an error text, empty on success.
  std::string Start();

  void SetOutputSink(OutputSink sink) override;
  std::string Attach(Serial serial, const DeviceConfig& config, int& hidraw) override;
  void Detach(Serial serial) override;
  bool Deliver(Serial serial, const Bytes& report) override;
  int OpenCount(Serial serial) const override;
  bool ChoosesNumbers() const override { return true; }

 private:
  std::string NodePath(int hidraw) const;

  SandboxPaths paths_;
  HidrawFs fs_;
  SysfsTree tree_;
  std::map<Serial, int> hidraw_of_;
};

}  // namespace vboard
