/*
 * Keeps one Port per board serial, holding the number the board chose, the device pipe path and
 * the DevicePipe that serves it, all guarded by mutex_. Attach builds the path from the instance
 * and the device identity and registers the pipe. Reports the pipe receives go to the output sink
 * under sink_mutex_, and Deliver pushes board reports out through the pipe. Detach and the
 * destructor move pipes out of the map under the lock, so each pipe is destroyed after mutex_ is
 * released.
 */
#include "tools/vboard/win32/pipe_transport.hpp"

#include <algorithm>

#include "tools/vboard/win32/names.hpp"

namespace vboard::win32 {

PipeTransport::~PipeTransport() {
  // The ports are swapped out under the lock and destroyed when `ports` leaves scope, with mutex_
  // no longer held.
  std::map<Serial, Port> ports;
  {
    std::lock_guard lock(mutex_);
    ports.swap(ports_);
  }
}

void PipeTransport::SetOutputSink(OutputSink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::string PipeTransport::Attach(Serial serial, const DeviceConfig& config, int& hidraw) {
  if (!IsPlainName(config.name)) return "a device name has no '#', '\\' or '/'";
  const std::string path =
      DevicePath(instance_, config.name, {config.vendor, config.product, config.version});
  std::string error;
  // The callback captures `this` and runs while sink_mutex_ is held, so it never overlaps a
  // SetOutputSink call.
  auto pipe = DevicePipe::Create(path, config.refuse_open, [this, serial](Bytes report) {
    std::lock_guard lock(sink_mutex_);
    if (sink_) sink_(serial, std::move(report));
  }, error);
  if (!pipe) return error;
  std::lock_guard lock(mutex_);
  // A second Attach with the same serial replaces the port, and the earlier pipe is destroyed here
  // while mutex_ is held.
  ports_[serial] = Port{hidraw, path, std::move(pipe)};
  return {};
}

void PipeTransport::Detach(Serial serial) {
  std::unique_ptr<DevicePipe> pipe;
  {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(serial);
    if (it == ports_.end()) return;
    // The pipe is moved out so that it is destroyed at the end of the function, after the lock is
    // released.
    pipe = std::move(it->second.pipe);
    ports_.erase(it);
  }
}

bool PipeTransport::Deliver(Serial serial, const vboard::Bytes& report) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(serial);
  if (it == ports_.end()) return false;
  // The board uses no report ids: the system puts id 0 in front of what it sends.
  Bytes message{0};
  message.insert(message.end(), report.begin(), report.end());
  it->second.pipe->Deliver(std::move(message));
  return true;
}

int PipeTransport::OpenCount(Serial serial) const {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(serial);
  // An unknown serial counts as zero opens.
  return it == ports_.end() ? 0 : it->second.pipe->Connections();
}

std::vector<std::string> PipeTransport::InterfacePaths() const {
  std::vector<const Port*> ports;
  std::lock_guard lock(mutex_);
  for (const auto& [serial, port] : ports_) ports.push_back(&port);
  // The sort is stable, so ports with equal numbers keep the serial order of the map.
  std::stable_sort(ports.begin(), ports.end(),
                   [](const Port* a, const Port* b) { return a->number < b->number; });
  std::vector<std::string> paths;
  for (const Port* port : ports) paths.push_back(port->path);
  return paths;
}

}  // namespace vboard::win32
