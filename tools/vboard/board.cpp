/*
 * Keeps named devices and plugs them into a Transport under serials, sends input reports to them,
 * logs the output reports the transport hands back, and tells watchers of each change. mutex_
 * guards entries_, and log_mutex_ guards name_of_, outputs_ and watchers_. Where both are held,
 * mutex_ is taken first. A serial of 0 marks an entry that is not plugged. Every change is made
 * under mutex_, and Notify runs only after that lock is released.
 */
#include "tools/vboard/board.hpp"

#include <algorithm>
#include <utility>

namespace vboard {

Board::Board(Transport& transport) : transport_(transport) {
  // Output reports reach OnOutput through this sink; the destructor clears it first, so no report
  // arrives while the Board is being torn down.
  transport_.SetOutputSink(
      [this](Serial serial, Bytes report) { OnOutput(serial, std::move(report)); });
}

Board::~Board() {
  transport_.SetOutputSink({});
  UnplugAll();
}

Board::Entry* Board::Find(const std::string& name) {
  for (auto& entry : entries_) {
    if (entry.config.name == name) return &entry;
  }
  return nullptr;
}

// The const lookup shares the search of the non-const one.
const Board::Entry* Board::Find(const std::string& name) const {
  return const_cast<Board*>(this)->Find(name);
}

// Needs mutex_ held. When the transport chooses numbers, a requested hidraw must be free among
// plugged entries, and a negative one takes the lowest free number: with 0 and 2 plugged it picks
// 1. Unplugged entries never hold a number.
std::string Board::PlugLocked(Entry& entry) {
  int hidraw = entry.config.hidraw;
  if (transport_.ChoosesNumbers()) {
    auto taken = [&](int n) {
      return std::any_of(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.serial != 0 && e.hidraw == n; });
    };
    if (hidraw >= 0 && taken(hidraw)) return "hidraw" + std::to_string(hidraw) + " is taken";
    if (hidraw < 0) {
      hidraw = 0;
      while (taken(hidraw)) ++hidraw;
    }
  }
  // The serial is taken before Attach, so a failed Attach still uses it up, and the entry keeps
  // serial 0.
  const Serial serial = next_serial_++;
  if (std::string error = transport_.Attach(serial, entry.config, hidraw); !error.empty()) {
    return error;
  }
  entry.serial = serial;
  entry.hidraw = hidraw;
  std::lock_guard log(log_mutex_);
  // name_of_ lets OnOutput find the device name under log_mutex_ alone.
  name_of_[serial] = entry.config.name;
  return {};
}

std::string Board::Plug(const DeviceConfig& config) {
  // An empty name, or one with a space, tab or newline, is refused.
  if (config.name.empty() || config.name.find_first_of(" \t\n") != std::string::npos) {
    return "a device name is one word";
  }
  std::string error;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(config.name);
    // A known but unplugged name is plugged again with the new config; a plugged one is refused.
    if (entry != nullptr && entry->serial != 0) return config.name + " is already plugged";
    if (entry == nullptr) {
      entries_.push_back(Entry{.config = config});
      entry = &entries_.back();
    } else {
      entry->config = config;
    }
    error = PlugLocked(*entry);
  }
  if (error.empty()) Notify();
  return error;
}

std::string Board::Replug(const std::string& name) {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(name);
    if (entry == nullptr) return "no device named " + name;
    if (entry->serial != 0) return name + " is already plugged";
    // Reuses the stored config; DetachLocked reset entry.hidraw, so the number is chosen again
    // from config.hidraw.
    error = PlugLocked(*entry);
  }
  if (error.empty()) Notify();
  return error;
}

std::string Board::Unplug(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(name);
    if (entry == nullptr) return "no device named " + name;
    if (entry->serial == 0) return name + " is not plugged";
    DetachLocked(*entry);
  }
  Notify();
  return {};
}

std::string Board::Remove(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.config.name == name; });
    if (it == entries_.end()) return "no device named " + name;
    if (it->serial != 0) DetachLocked(*it);
    entries_.erase(it);
    std::lock_guard log(log_mutex_);
    // Remove also drops the output log, which Unplug keeps.
    outputs_.erase(name);
  }
  Notify();
  return {};
}

void Board::DetachLocked(Entry& entry) {
  // The transport is detached first, so an output that arrives during the detach is still logged;
  // once the serial leaves name_of_, OnOutput drops its outputs.
  transport_.Detach(entry.serial);
  std::lock_guard log(log_mutex_);
  name_of_.erase(entry.serial);
  entry.serial = 0;
  entry.hidraw = -1;
}

std::string Board::SendLocked(Entry& entry, const Bytes& report) {
  // Needs mutex_ held. It checks in order that the device is plugged, that the report is not empty
  // and that the transport delivered it.
  if (entry.serial == 0) return entry.config.name + " is not plugged";
  if (report.empty()) return "an input report has at least one byte";
  if (!transport_.Deliver(entry.serial, report)) return "the report could not be sent";
  return {};
}

std::string Board::Send(const std::string& name, const Bytes& report) {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(name);
    if (entry == nullptr) return "no device named " + name;
    error = SendLocked(*entry, report);
  }
  if (error.empty()) Notify();
  return error;
}

std::string Board::SendTemperature(const std::string& name, std::int32_t raw) {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(name);
    if (entry == nullptr) return "no device named " + name;
    error = SendLocked(*entry, TemperatureReport(raw));
    // Stored only after a successful delivery, narrowed to 16 bits, for Status to report.
    if (error.empty()) entry->temperature_raw = static_cast<std::int16_t>(raw);
  }
  if (error.empty()) Notify();
  return error;
}

std::string Board::SendButtons(const std::string& name, std::uint8_t bits) {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(name);
    if (entry == nullptr) return "no device named " + name;
    error = SendLocked(*entry, ButtonReport(bits));
    if (error.empty()) entry->button_bits = bits;
  }
  if (error.empty()) Notify();
  return error;
}

std::string Board::SetButton(const std::string& name, int k, bool down) {
  if (k < 1 || k > 6) return "buttons are numbered 1 to 6";
  std::string error;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(name);
    if (entry == nullptr) return "no device named " + name;
    // For k=3 pressed with bits 0x3F the bit is 0x04 and 0x3B is sent; releasing sets it back to
    // 0x3F.
    const auto bit = static_cast<std::uint8_t>(1u << (k - 1));
    // A held button reads 0 (the board's inputs are pulled up).
    const auto bits = static_cast<std::uint8_t>(down ? entry->button_bits & ~bit
                                                     : entry->button_bits | bit);
    error = SendLocked(*entry, ButtonReport(bits));
    if (error.empty()) entry->button_bits = bits;
  }
  if (error.empty()) Notify();
  return error;
}

std::optional<std::vector<OutputReport>> Board::Outputs(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // An unknown name gives nullopt, and a known device with no outputs gives an empty vector; the
  // caller gets its own copy.
  if (Find(name) == nullptr) return std::nullopt;
  std::lock_guard log(log_mutex_);
  auto it = outputs_.find(name);
  return it == outputs_.end() ? std::vector<OutputReport>() : it->second;
}

DeviceStatus Board::StatusLocked(const Entry& entry) const {
  // The transport's open count is asked for only while the device is plugged; the output count and
  // last output come from the log under log_mutex_.
  DeviceStatus status{.config = entry.config,
                      .plugged = entry.serial != 0,
                      .hidraw = entry.hidraw,
                      .opens = entry.serial != 0 ? transport_.OpenCount(entry.serial) : 0,
                      .button_bits = entry.button_bits,
                      .temperature_raw = entry.temperature_raw,
                      .outputs = 0,
                      .last_output = std::nullopt};
  std::lock_guard log(log_mutex_);
  if (auto it = outputs_.find(entry.config.name); it != outputs_.end() && !it->second.empty()) {
    status.outputs = it->second.size();
    status.last_output = it->second.back().bytes;
  }
  return status;
}

std::optional<DeviceStatus> Board::Status(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = Find(name);
  if (entry == nullptr) return std::nullopt;
  return StatusLocked(*entry);
}

std::vector<DeviceStatus> Board::Devices() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceStatus> all;
  for (const auto& entry : entries_) all.push_back(StatusLocked(entry));
  return all;
}

void Board::Watch(std::function<void()> changed) {
  std::lock_guard log(log_mutex_);
  // Watchers are kept for the rest of the Board's life.
  watchers_.push_back(std::move(changed));
}

void Board::UnplugAll() {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.serial == 0) continue;
      DetachLocked(entry);
      changed = true;
    }
  }
  if (changed) Notify();
}

void Board::OnOutput(Serial serial, Bytes report) {
  {
    std::lock_guard log(log_mutex_);
    auto it = name_of_.find(serial);
    if (it == name_of_.end()) return;  // written just as the device went away
    outputs_[it->second].push_back({std::move(report), std::chrono::steady_clock::now()});
  }
  Notify();
}

void Board::Notify() {
  // Copies the watchers under log_mutex_ and calls them with no lock held, so a watcher may call
  // Status or Devices, which take both locks.
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard log(log_mutex_);
    watchers = watchers_;
  }
  for (auto& watcher : watchers) watcher();
}

}  // namespace vboard
