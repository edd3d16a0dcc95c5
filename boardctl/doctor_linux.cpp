// `boardctl doctor` on Linux: for each board, or for none, what stands between this user and the
// board, told from the system's own state (the real open, the node's owner, mode and ACL, udev's
// record of the node, the drivers bound), with the commands that fix it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "boardctl/commands.hpp"
#include "boardctl/format.hpp"
#include "boards/sysfs.hpp"

namespace boardctl {
namespace {

namespace fs = std::filesystem;

// The rule's file name, looked for in each of kRuleFolders.
constexpr const char* kRuleName = "70-demo-board.rules";
// Where udev reads rules, the administrator's folder first.
constexpr const char* kRuleFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                        "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
// The trigger replays change events for hidraw nodes, so nodes that already exist get the reloaded
// rule without a replug.
constexpr const char* kReload =
    "sudo udevadm control --reload && sudo udevadm trigger --action=change --subsystem-match=hidraw";

// Falls back to the numeric id when no account entry exists, e.g. "1001".
std::string UserName(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
  return std::to_string(gid);
}

// A character node with mode 0660 gives "crw-rw----": `0400 >> bit` walks the nine permission bits
// from owner read down to other execute.
std::string ModeText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISREG(mode) ? "-" : "?";
  const char* letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
  return text;
}

// The named entries of the node's access ACL ("user:alice:rw-"), read from its extended
// attribute: a header of 4 bytes, then entries of tag (2 bytes), permissions (2), id (4).
std::vector<std::string> AclEntries(const std::string& node) {
  std::vector<std::string> entries;
  char buffer[1024];
  const ssize_t size = ::getxattr(node.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  // A failed getxattr returns -1, so a node without an ACL, or with one larger than the 1024-byte
  // buffer, gives an empty list.
  if (size < 4) return entries;
  // Entries start after the 4-byte header, 8 bytes each; a trailing partial entry is ignored.
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    std::uint16_t tag = 0, permissions = 0;
    std::uint32_t id = 0;
    std::memcpy(&tag, buffer + at, 2);
    std::memcpy(&permissions, buffer + at + 2, 2);
    std::memcpy(&id, buffer + at + 4, 4);
    // Owner, group and other entries are skipped, since the node line already shows them through
    // the mode.
    if (tag != 0x02 && tag != 0x08) continue;  // named users and groups
    // Permissions 6 give "rw-".
    std::string rights = std::string(permissions & 4 ? "r" : "-") + (permissions & 2 ? "w" : "-") +
                         (permissions & 1 ? "x" : "-");
    entries.push_back(tag == 0x02 ? "user:" + UserName(id) + ":" + rights
                                  : "group:" + GroupName(id) + ":" + rights);
  }
  return entries;
}

// Folders are tried in kRuleFolders order, so an administrator's copy wins. Errors from exists are
// absorbed by `ec`, and no rule gives an empty string.
std::string InstalledRule() {
  std::error_code ec;
  for (const char* folder : kRuleFolders) {
    const fs::path rule = fs::path(folder) / kRuleName;
    if (fs::exists(rule, ec)) return rule.string();
  }
  return {};
}

// Whether udev has tagged the node uaccess, from its database; nothing when udev keeps none.
std::optional<bool> UaccessApplied(const std::string& node) {
  const std::string name = fs::path(node).filename().string();
  // The node's major:minor numbers from sysfs, which name its record in udev's database as "c"
  // plus the numbers.
  const std::string numbers =
      boards::sysfs::Attribute(fs::path(boards::sysfs::kHidrawClass) / name / "dev");
  if (numbers.empty()) return std::nullopt;
  std::ifstream record("/run/udev/data/c" + numbers);
  if (!record) return std::nullopt;
  std::string line;
  while (std::getline(record, line)) {
    // The uaccess tag may appear on a G: or a Q: line.
    if (line == "G:uaccess" || line == "Q:uaccess") return true;
  }
  // A record without the tag gives false, unlike nullopt, which means there is no record at all.
  return false;
}

// The driver of a sysfs device folder, from its uevent.
std::string Driver(const fs::path& folder) {
  return boards::sysfs::UeventValue(folder / "uevent", "DRIVER");
}

void Check(const Context& context, const boards::Board& board) {
  Output& out = context.out;
  out.Line(BoardText(board));
  struct stat status {};
  // A failed stat prints the system's error text instead of the owner and mode.
  if (::stat(board.path.c_str(), &status) == 0) {
    out.Line("  node     " + board.path + "  " + ModeText(status.st_mode) + "  owner " +
             UserName(status.st_uid) + "  group " + GroupName(status.st_gid));
  } else {
    out.Line("  node     " + board.path + ": " + std::strerror(errno));
  }
  const auto acl = AclEntries(board.path);
  std::string acl_text;
  for (const auto& entry : acl) acl_text += (acl_text.empty() ? "" : ", ") + entry;
  out.Line("  ACL      " + (acl_text.empty() ? std::string("none") : acl_text));
  const auto applied = UaccessApplied(board.path);
  out.Line(std::string("  udev     ") +
           (!applied  ? "no record of this node (udev is not running here)"
            : *applied ? "the uaccess tag was applied to this node"
                       : "no uaccess tag on this node: the rule was not applied to it"));
  // The driver line appears only when the node's HID device folder can be found.
  if (const auto hid_folder = boards::sysfs::HidFolder(board.path)) {
    const std::string driver = Driver(*hid_folder);
    out.Line("  driver   " + (driver.empty() ? std::string("none named") : driver) +
             (driver.empty() || driver == "hid-generic" ? "" : " (not the generic HID driver)"));
  }
  // A ready board needs no fix, so the check ends here.
  if (board.access == boards::Access::kReady) {
    out.Line("  ok       " + UserName(::getuid()) + " can read and write the board");
    return;
  }
  out.Line("  problem  the open fails: " + board.reason);
  // Failures other than a refused permission stop after the problem line, since a udev rule cannot
  // help them.
  if (board.access != boards::Access::kNoPermission) return;
  const std::string rule = InstalledRule();
  if (rule.empty()) {
    out.Line("  fix      install the udev rule, then apply it:");
    out.Line("             sudo install -m 0644 packaging/linux/" + std::string(kRuleName) +
             " /etc/udev/rules.d/");
    out.Line(std::string("             ") + kReload);
    out.Line("           (the Debian package installs the rule itself)");
  } else if (!applied.value_or(false)) {
    out.Line("  fix      the rule " + rule + " is installed but was not applied to " +
             board.path + " (installed after the board was plugged in?): run");
    out.Line(std::string("             ") + kReload);
    out.Line("           or unplug the board and plug it in again");
  } else {
    out.Line("  fix      the rule " + rule + " was applied: it gives the board to the user of the");
    out.Line("           machine's active local session; log in there, or give this account");
    out.Line("           access by a group rule (never MODE=\"0666\")");
  }
}

// A board on USB whose interface no hidraw node stands for: some other driver holds it.
void CheckUsbWithoutHidraw(Output& out) {
  std::error_code ec;
  // Every USB device is scanned for the board's vendor and product attributes; an unreadable
  // folder leaves the loop empty.
  for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", ec)) {
    const fs::path device = entry.path();
    if (boards::sysfs::Attribute(device / "idVendor") != "aaaa" ||
        boards::sysfs::Attribute(device / "idProduct") != "ef22") {
      continue;
    }
    out.Line("the board is on USB at port " + device.filename().string() +
             " but has no hidraw node");
    for (const auto& child : fs::directory_iterator(device, ec)) {
      // Only interface folders have bInterfaceClass, so this skips the device's other entries.
      if (!fs::exists(child.path() / "bInterfaceClass", ec)) continue;
      const std::string driver = Driver(child.path());
      out.Line("  interface " + child.path().filename().string() + " driver " +
               (driver.empty() ? std::string("none") : driver) +
               (driver == "usbhid" ? "" : ": the USB HID driver (usbhid) should hold it"));
    }
    out.Line("  fix      unbind the other driver or replug the board; for no driver, sudo modprobe usbhid");
  }
}

}  // namespace

int Doctor(const Context& context) {
  Output& out = context.out;
  std::error_code ec;
  // Without the hidraw class no board can be listed, so the checks stop at once with kUnavailable.
  if (!fs::exists(boards::sysfs::kHidrawClass, ec)) {
    out.Line("no hidraw support in this kernel (no /sys/class/hidraw): the board cannot be used;");
    out.Line("  fix      load the module (sudo modprobe hidraw) or use a kernel built with CONFIG_HIDRAW");
    return kUnavailable;
  }
  const std::string rule = InstalledRule();
  out.Line("udev rule  " + (rule.empty() ? std::string(kRuleName) + " not installed" : rule));
  const auto boards = context.SelectedBoards();
  // With no board found, devices on USB that have no hidraw node are reported instead.
  if (boards.empty()) {
    out.Line(context.NoBoardText());
    CheckUsbWithoutHidraw(out);
    return kUnavailable;
  }
  int exit = kOk;
  for (const auto& board : boards) {
    Check(context, board);
    const int code = ExitFor(board);
    // The first failing code is kept, except that kNoPermission always replaces it. For example,
    // kIoError then kNoPermission gives kNoPermission, while kNoPermission then kIoError stays
    // kNoPermission.
    if (exit == kOk || code == kNoPermission) exit = code == kOk ? exit : code;
  }
  return exit;
}

}  // namespace boardctl
