/*
 * Kernel mode. Each Attach opens its own /dev/uhid descriptor and creates the device with
 * UHID_CREATE2. It then waits for the hidraw node the kernel binds to it, found by a unique
 * HID_PHYS in sysfs, runs the optional on_node_ hook and starts a reader thread for that
 * descriptor. The reader passes output reports to the sink and refuses feature-report requests.
 * mutex_ guards devices_ and sink_, and Release stops a reader through its eventfd and joins it
 * before destroying the device.
 */
#include "tools/vboard/uhid_transport.hpp"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vboard {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Only a full-size write counts as success.
bool WriteEvent(int fd, const uhid_event& event) {
  const ssize_t n = ::write(fd, &event, sizeof event);
  return n == static_cast<ssize_t>(sizeof event);
}

// This always leaves a zero at the end: a 200-byte text in a 128-byte field keeps its first 127
// bytes.
void CopyText(__u8* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

// The hidraw number the kernel gave the HID device whose HID_PHYS is `phys`, or -1.
int FindHidraw(const std::string& phys) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // With ec, a missing /sys/class/hidraw gives no entries instead of an exception.
  for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", ec)) {
    std::ifstream uevent(entry.path() / "device" / "uevent");
    for (std::string line; std::getline(uevent, line);) {
      if (line == "HID_PHYS=" + phys) {
        const std::string name = entry.path().filename().string();
        return std::atoi(name.c_str() + 6);  // after "hidraw"
      }
    }
  }
  return -1;
}

}  // namespace

std::string KernelProblem() {
  struct stat st {};
  if (::stat("/dev/uhid", &st) != 0) {
    return "uhid is not available: /dev/uhid does not exist. Load the module (sudo modprobe "
           "uhid); where the kernel has none (containers, some CI machines), use sandbox mode.";
  }
  const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errno("cannot open /dev/uhid") + ". Kernel mode needs root (sudo).";
  ::close(fd);
  return {};
}

// devices_ is emptied under the lock but released outside it, since each Release joins a reader
// that may need mutex_.
UhidTransport::~UhidTransport() {
  std::map<Serial, std::unique_ptr<Device>> devices;
  {
    std::lock_guard lock(mutex_);
    devices.swap(devices_);
  }
  for (auto& [serial, device] : devices) Release(*device);
}

void UhidTransport::SetOutputSink(OutputSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::string UhidTransport::Attach(Serial serial, const DeviceConfig& config, int& hidraw) {
  // All refusals come before /dev/uhid is opened, so they leave nothing to undo.
  if (config.refuse_open) return "a device that refuses opens needs sandbox mode";
  if (config.hidraw >= 0) return "in kernel mode the kernel chooses hidraw numbers";
  if (config.descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) return "report descriptor too long";
  const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errno("cannot open /dev/uhid");

  // HID_PHYS tells our device apart in sysfs.
  const std::string phys = "vboard-" + std::to_string(::getpid()) + "-" + std::to_string(serial);
  uhid_event event{};
  event.type = UHID_CREATE2;
  auto& create = event.u.create2;
  CopyText(create.name, sizeof create.name, config.hid_name);
  CopyText(create.phys, sizeof create.phys, phys);
  CopyText(create.uniq, sizeof create.uniq, config.uniq);
  // The size check above keeps both the cast to 16 bits and the copy into rd_data in range.
  create.rd_size = static_cast<__u16>(config.descriptor.size());
  create.bus = config.bus;
  create.vendor = config.vendor;
  create.product = config.product;
  create.version = config.version;
  std::copy(config.descriptor.begin(), config.descriptor.end(), create.rd_data);
  if (!WriteEvent(fd, event)) {
    const std::string error = Errno("cannot create the uhid device");
    ::close(fd);
    return error;
  }
  // hid-generic binds the device on a kernel worker; wait for its hidraw node.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int number = -1;
  while ((number = FindHidraw(phys)) < 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(5000);
  }
  std::string node = "/dev/hidraw" + std::to_string(number);
  while (number >= 0 && ::access(node.c_str(), F_OK) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(5000);
  }
  std::string error;
  if (number < 0) {
    error = "the kernel made no hidraw node for the device (is hid-generic loaded?)";
  } else if (on_node_) {
    error = on_node_(number);
  }
  // Any failure destroys the uhid device, so no half-made device stays behind.
  if (!error.empty()) {
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    WriteEvent(fd, destroy);
    ::close(fd);
    return error;
  }
  hidraw = number;
  auto device = std::make_unique<Device>();
  device->fd = fd;
  device->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  // The reader gets copies of the descriptors, not the Device, which moves into devices_ only
  // below.
  device->reader = std::thread([this, serial, fd, stop = device->stop_fd] { Read(serial, fd, stop); });
  std::lock_guard lock(mutex_);
  devices_[serial] = std::move(device);
  return {};
}

void UhidTransport::Read(Serial serial, int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A signal on the stop eventfd, or a hangup or error on the uhid descriptor, ends the thread.
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
    uhid_event event{};
    if (::read(fd, &event, sizeof event) <= 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    switch (event.type) {
      case UHID_OUTPUT: {
        const auto& output = event.u.output;
        const std::size_t size = std::min<std::size_t>(output.size, sizeof output.data);
        // The sink runs while mutex_ is held, which keeps it in step with SetOutputSink.
        std::lock_guard lock(mutex_);
        if (sink_) sink_(serial, Bytes(output.data, output.data + size));
        break;
      }
      case UHID_GET_REPORT: {
        // The board has no feature reports.
        uhid_event reply{};
        // Each request is answered with its own id and EIO.
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = event.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        WriteEvent(fd, reply);
        break;
      }
      case UHID_SET_REPORT: {
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = event.u.set_report.id;
        reply.u.set_report_reply.err = EIO;
        WriteEvent(fd, reply);
        break;
      }
      default: break;  // start, stop, open, close
    }
  }
}

// The reader is stopped and joined before the destroy event and the close, so it never reads a
// closed descriptor.
void UhidTransport::Release(Device& device) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(device.stop_fd, &one, sizeof one);
  if (device.reader.joinable()) device.reader.join();
  uhid_event destroy{};
  destroy.type = UHID_DESTROY;
  WriteEvent(device.fd, destroy);
  ::close(device.fd);
  ::close(device.stop_fd);
}

void UhidTransport::Detach(Serial serial) {
  std::unique_ptr<Device> device;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(serial);
    if (it == devices_.end()) return;
    device = std::move(it->second);
    devices_.erase(it);
  }
  Release(*device);  // joins the reader, which may be waiting for mutex_
}

bool UhidTransport::Deliver(Serial serial, const Bytes& report) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(serial);
  // An unknown serial or a report over UHID_DATA_MAX gives false. Holding the lock keeps Detach
  // from closing the descriptor during the write.
  if (it == devices_.end() || report.size() > UHID_DATA_MAX) return false;
  uhid_event event{};
  event.type = UHID_INPUT2;
  event.u.input2.size = static_cast<__u16>(report.size());
  std::copy(report.begin(), report.end(), event.u.input2.data);
  return WriteEvent(it->second->fd, event);
}

}  // namespace vboard
