// The virtual board's control commands, one per line as the control socket takes them, against
// a board whose transport only keeps track of what is plugged (and has room for 64 devices).
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/check.hpp"
#include "tools/vboard/board.hpp"
#include "tools/vboard/commands.hpp"

namespace {

class MemoryTransport : public vboard::Transport {
 public:
  void SetOutputSink(OutputSink sink) override { sink_ = std::move(sink); }
  std::string Attach(vboard::Serial serial, const vboard::DeviceConfig& config,
                     int& hidraw) override {
    for (const auto& [other, number] : plugged_) FUZZ_CHECK(number != hidraw);
    FUZZ_CHECK(hidraw >= 0 && !config.name.empty());
    if (hidraw >= 64) return "no room for hidraw" + std::to_string(hidraw);
    plugged_[serial] = hidraw;
    return {};
  }
  void Detach(vboard::Serial serial) override { FUZZ_CHECK(plugged_.erase(serial) == 1); }
  bool Deliver(vboard::Serial serial, const vboard::Bytes& report) override {
    FUZZ_CHECK(!report.empty());
    if (plugged_.count(serial) == 0) return false;
    // The host answers every input report with an LED report, for "leds" to list.
    if (sink_) sink_(serial, {0x00, static_cast<std::uint8_t>(report[0] & 0x3F)});
    return true;
  }
  int OpenCount(vboard::Serial) const override { return 1; }
  bool ChoosesNumbers() const override { return true; }

  // The hidraw numbers of the plugged devices, in ascending order.
  std::multiset<int> Numbers() const {
    std::multiset<int> numbers;
    for (const auto& [serial, number] : plugged_) numbers.insert(number);
    return numbers;
  }

 private:
  OutputSink sink_;
  std::map<vboard::Serial, int> plugged_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryTransport transport;
  vboard::Board board(transport);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string line(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    std::vector<std::string> out;
    vboard::Execute(board, line, out, [] {});
    // What the board lists as plugged is what its transport has attached, and every device
    // has a name of one word, its own.
    std::multiset<int> plugged;
    std::set<std::string> names;
    for (const vboard::DeviceStatus& device : board.Devices()) {
      if (device.plugged) plugged.insert(device.hidraw);
      const std::string& name = device.config.name;
      FUZZ_CHECK(!name.empty() && name.find_first_of(" \t\n") == std::string::npos);
      FUZZ_CHECK(names.insert(name).second);
    }
    FUZZ_CHECK(plugged == transport.Numbers());
  }
  return 0;
}
