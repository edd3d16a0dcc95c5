// The set of virtual devices: what is plugged, what each device was last told to send, and every
// output report each one received. All commands (control channel, window, tests) go through it.
//
// Threads: every member may be called from any thread. Locks are taken in one order only:
// the board's mutex (devices), then the transport's own lock, then the log mutex (output reports).
// The transport is called with the board's mutex held; it hands each output report to the sink
// with its own lock held, and the sink takes only the log mutex. So the destructor can cut the
// sink off for good before the board goes away. Watchers must not call back into the board: they
// may run with the transport's lock held, and only schedule work elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/vboard/device.hpp"
#include "tools/vboard/transport.hpp"

namespace vboard {

struct OutputReport {
  Bytes bytes;  // as written by the host: report id first
  std::chrono::steady_clock::time_point when;
};

struct DeviceStatus {
  DeviceConfig config;
  bool plugged = false;
  int hidraw = -1;  // while plugged
  int opens = -1;   // open handles, -1 when the transport cannot tell
  std::uint8_t button_bits = 0x3F;
  std::int32_t temperature_raw = 400;
  std::size_t outputs = 0;
  std::optional<Bytes> last_output;
};

class Board {
 public:
  explicit Board(Transport& transport);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Each gives an error text, empty on success.
  // Plugs a new device, or plugs an unplugged one again under its old config when only its name is
  // given (replug).
  std::string Plug(const DeviceConfig& config);
  std::string Replug(const std::string& name);
  std::string Unplug(const std::string& name);
  std::string Remove(const std::string& name);  // unplugs and forgets it
  std::string Send(const std::string& name, const Bytes& report);
  std::string SendTemperature(const std::string& name, std::int32_t raw);
  std::string SendButtons(const std::string& name, std::uint8_t bits);
  // Holds (down) or releases button k (1..6) and sends the resulting button report.
  std::string SetButton(const std::string& name, int k, bool down);

  std::optional<std::vector<OutputReport>> Outputs(const std::string& name) const;
  std::optional<DeviceStatus> Status(const std::string& name) const;
  std::vector<DeviceStatus> Devices() const;  // in the order they were first plugged

  // Called after every change (plug, unplug, report sent or received), on the changing thread.
  void Watch(std::function<void()> changed);

  // Unplugs everything.
  void UnplugAll();

 private:
  struct Entry {
    DeviceConfig config;
    Serial serial = 0;  // 0 while unplugged
    int hidraw = -1;
    std::uint8_t button_bits = 0x3F;
    std::int32_t temperature_raw = 400;
  };

  Entry* Find(const std::string& name);
  const Entry* Find(const std::string& name) const;
  std::string PlugLocked(Entry& entry);
  void DetachLocked(Entry& entry);
  std::string SendLocked(Entry& entry, const Bytes& report);
  DeviceStatus StatusLocked(const Entry& entry) const;
  void OnOutput(Serial serial, Bytes report);
  void Notify();

  Transport& transport_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Serial next_serial_ = 1;

  mutable std::mutex log_mutex_;
  std::map<Serial, std::string> name_of_;                      // plugs that may still write
  std::map<std::string, std::vector<OutputReport>> outputs_;  // by device name
  std::vector<std::function<void()>> watchers_;
};

}  // namespace vboard
