// The board comes and goes while reports flow and the reader runs flat out: the presence check
// and the reader must keep their cross-thread rules (run this under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "hid/hid.hpp"
#include "platform/gadgets/headless/headless_toolkit.hpp"
#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "pyrola/pyrola.hpp"
#include "pyrola/window.hpp"

namespace {

TEST(PyrolaStress, PresenceFlapsWhileReportsFlow) {
  hidsys::FakeHidServices fake;
  hidsys::ScopedSystem scope(fake);
  gadgets::HeadlessToolkit toolkit;
  pyrola::Pyrola app(toolkit);
  hid::HidOpenLibraries();
  pyrola::BuildWindow(toolkit);
  const auto board = fake.AddBoard();

  std::atomic<bool> stop{false};
  std::atomic<bool> reader_done{false};
  std::thread producer([&] {
    for (std::uint8_t n = 0; !stop; ++n) {
      fake.QueueInput(board, {0, 1, 0x90, 0x01});
      fake.QueueInput(board, {0, 2, n, 0});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread reader([&] {
    while (!stop) app.ReaderPass();
    reader_done = true;
  });

  const auto serve_a_while = [&] {
    toolkit.ServeUntil([] { return false; }, std::chrono::milliseconds(2));
  };
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      app.CheckPresence();  // present
    } else {
      fake.Unplug(board);
      app.CheckPresence();  // absent
      fake.Replug(board);
    }
    serve_a_while();
  }
  stop = true;
  fake.Unplug(board);
  app.CheckPresence();
  for (int slice = 0; slice < 6000 && !reader_done; ++slice) {
    toolkit.ServeUntil([&] { return reader_done.load(); }, std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reader_done);
  reader.join();
  producer.join();

  // While the absent state is shown, no temperature reaches the field.
  bool absent = true;
  int temperatures = 0;
  for (const auto& [gadget, text] : toolkit.text_changes()) {
    if (gadget == pyrola::kStatusText) absent = text == pyrola::kNoDevice;
    if (gadget == pyrola::kTemperatureField && text != pyrola::kOff) {
      EXPECT_FALSE(absent) << "a temperature shown while the board is shown absent";
      ++temperatures;
    }
  }
  EXPECT_GT(temperatures, 0);

  // No read ever starts on a closed handle, and every handle ends up closed.
  std::set<std::string> closed;
  int reads = 0;
  for (const auto& call : fake.Calls()) {
    if (call.name == "CloseHandle") closed.insert(call.args.at(0));
    if (call.name == "ReadFile") {
      ++reads;
      EXPECT_EQ(closed.count(call.args.at(0)), 0u) << "read on closed handle " << call.args[0];
    }
  }
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(fake.OpenHandles().empty());
  hid::HidCloseLibraries();
}

// Two boards: the opened one goes and comes back while the other stays, opens are refused now
// and then, LEDs are written, and the reader runs flat out. Handles of a gone board are replaced
// at the next tick, refused opens are tried again, and the cross-thread rules keep holding.
TEST(PyrolaStress, GoneHandlesAndRefusedOpensWhileAnotherBoardStays) {
  hidsys::FakeHidServices fake;
  hidsys::ScopedSystem scope(fake);
  gadgets::HeadlessToolkit toolkit;
  pyrola::Pyrola app(toolkit);
  hid::HidOpenLibraries();
  pyrola::BuildWindow(toolkit);
  const auto first = fake.AddBoard();
  const auto second = fake.AddBoard();

  std::atomic<bool> stop{false};
  std::atomic<bool> reader_done{false};
  std::thread producer([&] {
    for (std::uint8_t n = 0; !stop; ++n) {
      fake.QueueInput(first, {0, 1, 0x90, 0x01});
      fake.QueueInput(second, {0, 2, n, 0});
      fake.QueueInput(second, {0, 1});  // too short: shows nothing
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread reader([&] {
    while (!stop) app.ReaderPass();
    reader_done = true;
  });

  for (int i = 0; i < 300; ++i) {
    switch (i % 6) {
      case 0:
        fake.Unplug(first);
        break;
      case 1:
        toolkit.Click(pyrola::LedBox(1 + i % 6));
        app.WriteLeds();
        break;
      case 2:
        fake.Replug(first);
        break;
      case 3:
        fake.RefuseOpen(first, hidsys::FakeHidServices::Refusal::kReadWrite);
        fake.RefuseOpen(second, hidsys::FakeHidServices::Refusal::kReadWrite);
        break;
      case 4:
        fake.Unplug(second);
        break;
      case 5:
        fake.RefuseOpen(first, hidsys::FakeHidServices::Refusal::kNone);
        fake.RefuseOpen(second, hidsys::FakeHidServices::Refusal::kNone);
        fake.Replug(second);
        break;
    }
    app.CheckPresence();
    toolkit.ServeUntil([] { return false; }, std::chrono::milliseconds(2));
  }
  // Settled with both boards there: the next ticks hold handles on a board that is present.
  app.CheckPresence();
  app.CheckPresence();
  int held = 0;
  for (auto h : fake.OpenHandles()) {
    if (fake.AccessOf(h) == 0) continue;
    ++held;
    EXPECT_TRUE(fake.InterfaceOf(h) == first || fake.InterfaceOf(h) == second);
  }
  EXPECT_EQ(held, 2);

  stop = true;
  fake.Unplug(first);
  fake.Unplug(second);
  app.CheckPresence();
  for (int slice = 0; slice < 6000 && !reader_done; ++slice) {
    toolkit.ServeUntil([&] { return reader_done.load(); }, std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reader_done);
  reader.join();
  producer.join();

  std::set<std::string> closed;
  for (const auto& call : fake.Calls()) {
    if (call.name == "CloseHandle") {
      EXPECT_TRUE(closed.insert(call.args.at(0)).second) << "closed twice: " << call.args[0];
    }
    if (call.name == "ReadFile") {
      EXPECT_EQ(closed.count(call.args.at(0)), 0u) << "read on closed handle " << call.args[0];
    }
  }
  EXPECT_TRUE(fake.OpenHandles().empty());
  EXPECT_EQ(toolkit.GetGadgetText(pyrola::kTemperatureField), pyrola::kOff);
  hid::HidCloseLibraries();
}

}  // namespace
