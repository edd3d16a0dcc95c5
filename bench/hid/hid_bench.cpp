// The cost of one HidDevicePresent walk on the Linux services, over a temporary hidraw tree of
// 1 to 128 interfaces with the board last (found) or absent (the whole list walked).
#include <benchmark/benchmark.h>

#include "hid/hid.hpp"
#include "platform/hidsys/linux/hidraw_tree.hpp"

namespace {

void BM_HidDevicePresent(benchmark::State& state) {
  const int interfaces = static_cast<int>(state.range(0));
  const bool board_present = state.range(1) != 0;
  hidsys::HidrawTree tree;
  for (int number = 0; number < interfaces; ++number) {
    hidsys::HidrawTree::Device device;
    if (!(board_present && number == interfaces - 1)) device.product_id = 0x1234;
    tree.Add(number, device);
  }
  hidsys::LinuxHidServices services(tree.Roots());
  hidsys::ScopedSystem scope(services);
  hid::HidOpenLibraries();
  for (auto _ : state) {
    if (hid::HidDevicePresent(0xEF22, 0xAAAA) != (board_present ? 1 : 0)) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  hid::HidCloseLibraries();
  state.SetLabel(board_present ? "board last" : "board absent");
}

BENCHMARK(BM_HidDevicePresent)
    ->ArgsProduct({{1, 8, 32, 128}, {1, 0}})
    ->ArgNames({"interfaces", "board"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
