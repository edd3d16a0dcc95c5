// The board's devices as named pipes (see device_pipe.hpp), listed in the order of the numbers
// the board gives them (the "hidraw" numbers of the Linux board, which set the order there too).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/vboard/transport.hpp"
#include "tools/vboard/win32/device_pipe.hpp"

namespace vboard::win32 {

class PipeTransport final : public Transport {
 public:
  explicit PipeTransport(std::string instance) : instance_(std::move(instance)) {}
  ~PipeTransport() override;

  void SetOutputSink(OutputSink sink) override;
  std::string Attach(Serial serial, const DeviceConfig& config, int& hidraw) override;
  void Detach(Serial serial) override;
  bool Deliver(Serial serial, const vboard::Bytes& report) override;
  int OpenCount(Serial serial) const override;
  bool ChoosesNumbers() const override { return true; }

  // The device paths of the plugged devices, in enumeration order.
  std::vector<std::string> InterfacePaths() const;

 private:
  struct Port {
    int number;
    std::string path;
    std::unique_ptr<DevicePipe> pipe;
  };

  const std::string instance_;
  mutable std::mutex mutex_;
  std::map<Serial, Port> ports_;
  // Held while a report is handed to the sink, so that SetOutputSink({}) cuts it off for good.
  std::mutex sink_mutex_;
  OutputSink sink_;
};

}  // namespace vboard::win32
