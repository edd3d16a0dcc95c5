// The HID services served from Linux's hidraw: interfaces are the /sys/class/hidraw entries,
// their paths the /dev/hidrawN nodes.
//
//   - Class list: the hidrawN entries, ordered by N; a snapshot, so an entry may be gone by the
//     time it is opened (the open then fails).
//   - CreateFileA with access 0 opens nothing: the class entry's link names the device's folder,
//     and the handle answers attribute and capability queries from that folder, so it needs no
//     rights to the node. A presence walk makes no system call per interface once it has seen
//     the interfaces: a link is read again only when the latest list shows its entry made anew
//     (another inode number, which sysfs never hands out twice), and a folder's attributes are
//     read once (a device's ids never change, and a device that replaces another under the same
//     node name has a folder of another name: the kernel numbers HID devices without reuse).
//     With GENERIC_READ and/or GENERIC_WRITE it opens the node, reading the link afresh, and the
//     handle reads the folder at each query, so that the query fails once the device is gone.
//   - Attributes: vendor and product from HID_ID in device/uevent, the version from the USB
//     device's bcdDevice (0 when there is none, as for a virtual device).
//   - ReadFile hands over one report with its report id first. hidraw leaves the id out for a
//     device that does not number its reports, so a 0 is put in front for such a device (known
//     from its report descriptor).
//   - Each readable handle keeps the newest 32 reports from its open on, hands them out oldest
//     first and waits while it has none, as the system's class driver does: one thread of the
//     process takes every report off the nodes as it comes (hidraw_input.hpp). CancelIoEx or
//     CloseHandle on another thread ends a waiting read at once, and every later one.
//   - Capabilities: the report lengths from the report descriptor, report id byte included.
//
// Handles, lists and preparsed data are values in one process-wide table, as the system's own
// handles are; so the by-name entries, which are plain functions, reach their objects through
// the values they are given, and any number of instances (with different roots) may live side by
// side. The table is locked only to look values up, never across a blocking call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/hidsys/services.hpp"

namespace hidsys {

class LinuxHidServices final : public Services {
 public:
  struct Roots {
    std::string hidraw_class = "/sys/class/hidraw";
    std::string dev = "/dev";
  };

  LinuxHidServices() : LinuxHidServices(Roots{}) {}
  explicit LinuxHidServices(Roots roots);

  Module LoadLibraryA(const char* name) override;
  Proc GetProcAddress(Module library, const char* entry) override;
  Bool FreeLibrary(Module library) override;
  DevInfo SetupDiGetClassDevsA(const Guid* interface_class, const char* enumerator,
                               void* parent_window, std::uint32_t flags) override;
  Bool SetupDiDestroyDeviceInfoList(DevInfo list) override;
  Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share_mode,
                     SecurityAttributes* security, std::uint32_t disposition, std::uint32_t flags,
                     Handle template_file) override;
  Bool CloseHandle(Handle handle) override;
  Bool ReadFile(Handle handle, void* buffer, std::uint32_t length, std::uint32_t* bytes_read,
                void* overlapped) override;
  Bool WriteFile(Handle handle, const void* buffer, std::uint32_t length,
                 std::uint32_t* bytes_written, void* overlapped) override;
  Bool CancelIoEx(Handle handle, void* overlapped) override;

 private:
  struct ClassFolder;
  // A class entry as a list saw it: node number and inode number.
  using ClassEntry = std::pair<int, std::uint64_t>;

  // The class folder as the latest list opened it; null before the first list.
  std::shared_ptr<const ClassFolder> LatestClassFolder() const;
  // The folder a class entry's link named when it was last read; empty when not known.
  std::string KnownTarget(const ClassEntry& entry) const;
  void RememberTarget(const ClassEntry& entry, const std::string& target);

  const Roots roots_;
  std::mutex listing_mutex_;               // one list reads the class folder at a time
  mutable std::mutex class_folder_mutex_;  // guards the two below
  std::shared_ptr<const ClassFolder> class_folder_;
  std::map<ClassEntry, std::string> link_targets_;
};

}  // namespace hidsys
