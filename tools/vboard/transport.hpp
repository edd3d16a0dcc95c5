// How plugged devices reach the system: as kernel HID devices (uhid) or as a sandboxed imitation
// (a sysfs tree and FUSE nodes). The board registry drives one transport.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/vboard/device.hpp"

namespace vboard {

// Every plug of a device gets a serial number of its own, never reused, so that a report written
// to an unplugged device is never booked on its successor.
using Serial = std::uint64_t;

class Transport {
 public:
  // Receives each output report written to a device, from the transport's own thread.
  using OutputSink = std::function<void(Serial serial, Bytes report)>;

  virtual ~Transport() = default;

  // Set once, before the first Attach.
  virtual void SetOutputSink(OutputSink sink) = 0;

  // Makes the device appear. `hidraw` is the wanted hidraw number (-1: any); on success it holds
  // the number the device got. Gives an error text, empty on success.
  virtual std::string Attach(Serial serial, const DeviceConfig& config, int& hidraw) = 0;
  // Unplugs: open handles fail from now on and the device disappears.
  virtual void Detach(Serial serial) = 0;
  // Sends one input report (without report id, as the device sends it). False when it could not
  // be sent at all; a report nobody has open is dropped, as by the kernel, and counts as sent.
  virtual bool Deliver(Serial serial, const Bytes& report) = 0;
  // Open handles on the device's node, or -1 where the transport cannot tell.
  virtual int OpenCount(Serial serial) const = 0;
  // Whether Attach honours a wanted hidraw number.
  virtual bool ChoosesNumbers() const = 0;
};

}  // namespace vboard
