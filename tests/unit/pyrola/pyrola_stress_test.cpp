// Boards come and go while reports flow and the reader runs flat out: the presence check and the
// reader must keep their cross-thread rules (run this under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "hid/hid.hpp"
#include "platform/gadgets/headless/headless_toolkit.hpp"
#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "pyrola/pyrola.hpp"
#include "pyrola/window.hpp"

namespace {

using Refusal = hidsys::FakeHidServices::Refusal;

// Pyrola over the fake, with a producer queueing reports and the reader making passes flat out
// on threads of their own until Stop().
class PyrolaStress : public ::testing::Test {
 protected:
  void SetUp() override {
    hid::HidOpenLibraries();
    pyrola::BuildWindow(toolkit_);
  }
  void TearDown() override { hid::HidCloseLibraries(); }

  // `produce` queues one round of reports.
  void Start(std::function<void(std::uint8_t round)> produce) {
    producer_ = std::thread([this, produce] {
      for (std::uint8_t round = 0; !stop_; ++round) {
        produce(round);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    reader_ = std::thread([this] {
      while (!stop_) app_.ReaderPass();
      reader_done_ = true;
    });
  }
  void ServeAWhile() { toolkit_.ServeUntil([] { return false; }, std::chrono::milliseconds(2)); }
  // Ends both threads; `unplug_all` makes the board absent first, so that a blocked read ends.
  void Stop(const std::function<void()>& unplug_all) {
    stop_ = true;
    unplug_all();
    app_.CheckPresence();
    for (int slice = 0; slice < 6000 && !reader_done_; ++slice) {
      toolkit_.ServeUntil([&] { return reader_done_.load(); }, std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(reader_done_);
    reader_.join();
    producer_.join();
  }
  // No read ever starts on a closed handle, no handle is closed twice, and every handle ends up
  // closed. Gives the number of reads.
  int ExpectHandlesKeptTheirRules() {
    std::set<std::string> closed;
    int reads = 0;
    for (const auto& call : fake_.Calls()) {
      if (call.name == "CloseHandle") {
        EXPECT_TRUE(closed.insert(call.args.at(0)).second) << "closed twice: " << call.args[0];
      }
      if (call.name == "ReadFile") {
        ++reads;
        EXPECT_EQ(closed.count(call.args.at(0)), 0u) << "read on closed handle " << call.args[0];
      }
    }
    EXPECT_TRUE(fake_.OpenHandles().empty());
    return reads;
  }

  hidsys::FakeHidServices fake_;
  hidsys::ScopedSystem scope_{fake_};
  gadgets::HeadlessToolkit toolkit_;
  pyrola::Pyrola app_{toolkit_};
  std::atomic<bool> stop_{false};
  std::atomic<bool> reader_done_{false};
  std::thread producer_;
  std::thread reader_;
};

TEST_F(PyrolaStress, PresenceFlapsWhileReportsFlow) {
  const auto board = fake_.AddBoard();
  Start([&](std::uint8_t round) {
    fake_.QueueInput(board, {0, 1, 0x90, 0x01});
    fake_.QueueInput(board, {0, 2, round, 0});
  });
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      app_.CheckPresence();  // present
    } else {
      fake_.Unplug(board);
      app_.CheckPresence();  // absent
      fake_.Replug(board);
    }
    ServeAWhile();
  }
  Stop([&] { fake_.Unplug(board); });

  // While the absent state is shown, no temperature reaches the field.
  bool absent = true;
  int temperatures = 0;
  for (const auto& [gadget, text] : toolkit_.text_changes()) {
    if (gadget == pyrola::kStatusText) absent = text == pyrola::kNoDevice;
    if (gadget == pyrola::kTemperatureField && text != pyrola::kOff) {
      EXPECT_FALSE(absent) << "a temperature shown while the board is shown absent";
      ++temperatures;
    }
  }
  EXPECT_GT(temperatures, 0);
  EXPECT_GT(ExpectHandlesKeptTheirRules(), 0);
}

// Two boards: the opened one goes and comes back while the other stays, opens are refused now
// and then, LEDs are written, and the reader runs flat out. Handles of a gone board are replaced
// at the next tick, refused opens are tried again, and the cross-thread rules keep holding.
TEST_F(PyrolaStress, GoneHandlesAndRefusedOpensWhileAnotherBoardStays) {
  const auto first = fake_.AddBoard();
  const auto second = fake_.AddBoard();
  Start([&](std::uint8_t round) {
    fake_.QueueInput(first, {0, 1, 0x90, 0x01});
    fake_.QueueInput(second, {0, 2, round, 0});
    fake_.QueueInput(second, {0, 1});  // too short: shows nothing
  });
  for (int i = 0; i < 300; ++i) {
    switch (i % 6) {
      case 0:
        fake_.Unplug(first);
        break;
      case 1:
        toolkit_.Click(pyrola::LedBox(1 + i % 6));
        app_.WriteLeds();
        break;
      case 2:
        fake_.Replug(first);
        break;
      case 3:
        fake_.RefuseOpen(first, Refusal::kReadWrite);
        fake_.RefuseOpen(second, Refusal::kReadWrite);
        break;
      case 4:
        fake_.Unplug(second);
        break;
      case 5:
        fake_.RefuseOpen(first, Refusal::kNone);
        fake_.RefuseOpen(second, Refusal::kNone);
        fake_.Replug(second);
        break;
    }
    app_.CheckPresence();
    ServeAWhile();
  }
  // Settled with both boards there: the next ticks hold handles on a board that is present.
  app_.CheckPresence();
  app_.CheckPresence();
  int held = 0;
  for (auto h : fake_.OpenHandles()) {
    if (fake_.AccessOf(h) == 0) continue;
    ++held;
    EXPECT_TRUE(fake_.InterfaceOf(h) == first || fake_.InterfaceOf(h) == second);
  }
  EXPECT_EQ(held, 2);

  Stop([&] {
    fake_.Unplug(first);
    fake_.Unplug(second);
  });
  ExpectHandlesKeptTheirRules();
  EXPECT_EQ(toolkit_.GetGadgetText(pyrola::kTemperatureField), pyrola::kOff);
}

}  // namespace
