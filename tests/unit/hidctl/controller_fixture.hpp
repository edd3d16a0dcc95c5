// A HID controller on fake HID services, a fake notice source and a UI loop the test pumps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hidctl/hid_controller.hpp"
#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "platform/notify/fake/fake_source.hpp"
#include "platform/ui/ui_invoker.hpp"
#include "tests/wait_until.hpp"

namespace hidctl::testing {

// The UI thread's event wait: woken by the invoker, it serves what is queued.
class UiLoop {
 public:
  void Wake() {
    std::lock_guard lock(mutex_);
    ++wakes_;
    cv_.notify_all();
  }
  int Wakes() const {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  // Waits until the invoker has been woken more than `seen` times; false after `timeout`.
  bool WaitForWakeAfter(int seen, std::chrono::milliseconds timeout = test_support::kPatience) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return wakes_ > seen; });
  }
  // Serves the queue until `done` holds (true) or `timeout` passes (false).
  bool PumpUntil(ui::UiInvoker& invoker, const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = test_support::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const int seen = Wakes();
      invoker.RunPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      WaitForWakeAfter(seen, std::chrono::milliseconds(5));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

struct Report {
  TJvHidDevice* device;
  std::uint8_t report_id;
  std::vector<std::uint8_t> data;
};

class ControllerTest : public ::testing::Test {
 protected:
  using Id = hidsys::FakeHidServices::InterfaceId;

  // Creates the controller with recording handlers; the first scan waits for the next pump.
  void Create() {
    auto source = std::make_unique<notify::FakeDeviceChangeSource>();
    notices = source.get();
    controller = std::make_unique<TJvHidDeviceController>(invoker, fake, std::move(source));
    controller->OnDeviceChange = [this](void* sender) {
      EXPECT_EQ(sender, controller.get());
      ++device_changes;
    };
    controller->OnDeviceData = [this](TJvHidDevice* device, std::uint8_t id, const std::uint8_t* data,
                                      std::uint16_t size) {
      EXPECT_TRUE(invoker.OnUiThread());
      reports.push_back({device, id, {data, data + size}});
      if (on_report) on_report(data);
    };
    controller->OnDeviceDataError = [this](TJvHidDevice* device) { data_errors.push_back(device); };
  }

  void CreateAndScan() {
    Create();
    Pump();
  }
  // After the first scan: the board checked out, its reader waiting for a report.
  TJvHidDevice* ReadingBoard() {
    CreateAndScan();
    TJvHidDevice* board = CheckOutBoards();
    EXPECT_NE(board, nullptr);
    EXPECT_TRUE(fake.WaitForBlockedReads(1));
    return board;
  }

  // Serves everything queued so far, and what that queues in turn.
  // Serves the UI thread's calls until none is left, as its loop does over successive wakes.
  void Pump() {
    while (invoker.RunPending()) {
    }
  }
  bool PumpUntil(const std::function<bool()>& done) { return loop.PumpUntil(invoker, done); }
  // A device-change notice, served at once.
  void NoticeAndPump() {
    ASSERT_TRUE(notices->Notify());
    Pump();
  }

  // The plugged-in devices and their indexes, as Enumerate() offers them.
  std::vector<std::pair<TJvHidDevice*, int>> Enumerated() {
    std::vector<std::pair<TJvHidDevice*, int>> seen;
    controller->OnEnumerate = [&](TJvHidDevice* device, int index) {
      seen.emplace_back(device, index);
      return true;
    };
    const int calls = controller->Enumerate();
    EXPECT_EQ(calls, static_cast<int>(seen.size()));
    controller->OnEnumerate = nullptr;
    return seen;
  }

  // Checks out every plugged-in board, as the panel's enumeration handler does; gives the last.
  TJvHidDevice* CheckOutBoards() {
    TJvHidDevice* board = nullptr;
    for (auto [device, index] : Enumerated()) {
      if (device->VendorID() == 0xAAAA && device->ProductID() == 0xEF22) {
        controller->CheckOutByIndex(board, index);
      }
    }
    return board;
  }

  hidsys::FakeHidServices fake;
  UiLoop loop;
  ui::UiInvoker invoker{[this] { loop.Wake(); }};

  // Written by the handlers, on the UI thread (this one).
  int device_changes = 0;
  std::vector<Report> reports;
  std::vector<TJvHidDevice*> data_errors;
  std::function<void(const std::uint8_t* data)> on_report;  // extra check inside the handler

  notify::FakeDeviceChangeSource* notices = nullptr;  // owned by the controller
  std::unique_ptr<TJvHidDeviceController> controller;
};

}  // namespace hidctl::testing
