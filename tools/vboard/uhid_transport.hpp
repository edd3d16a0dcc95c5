// Kernel mode: each device is a real kernel HID device made through /dev/uhid, so hid-generic
// binds it and the kernel itself makes /sys/class/hidraw/hidrawN and /dev/hidrawN.
//
// Threads: each device has a reader thread for the kernel's events (output reports, report
// requests). The device table is guarded by one mutex; a reader thread hands output reports to
// the sink under that mutex and never waits for the board, so Detach (called with the board's
// mutex held) may join it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/vboard/transport.hpp"

namespace vboard {

// Says what stops kernel mode here, with what to do about it; empty when nothing does.
std::string KernelProblem();

class UhidTransport : public Transport {
 public:
  // Called with each new device's hidraw number once its node exists, before the device counts
  // as plugged; an error text unplugs it again.
  using NodeHook = std::function<std::string(int hidraw)>;

  explicit UhidTransport(NodeHook on_node = {}) : on_node_(std::move(on_node)) {}
  ~UhidTransport() override;

  void SetOutputSink(OutputSink sink) override;
  std::string Attach(Serial serial, const DeviceConfig& config, int& hidraw) override;
  void Detach(Serial serial) override;
  bool Deliver(Serial serial, const Bytes& report) override;
  int OpenCount(Serial) const override { return -1; }
  bool ChoosesNumbers() const override { return false; }

 private:
  struct Device {
    int fd = -1;
    int stop_fd = -1;
    std::thread reader;
  };
  void Read(Serial serial, int fd, int stop_fd);
  void Release(Device& device);

  const NodeHook on_node_;
  std::mutex mutex_;
  OutputSink sink_;
  std::map<Serial, std::unique_ptr<Device>> devices_;
};

}  // namespace vboard
