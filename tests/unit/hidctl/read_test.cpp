// Read threads: the hand-over to the UI thread, stopping, unplugging and shut-down.
#include <gtest/gtest.h>

#include "tests/unit/hidctl/controller_fixture.hpp"

namespace hidctl::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST_F(ControllerTest, ReportsAreHandedOverInOrderOneAtATimeWhileTheReaderWaits) {
  const Id board = fake.AddBoard();
  TJvHidDevice* device = ReadingBoard();
  // The reader reads only once the previous handler has returned; a handler may look at the
  // whole report length whatever the size, and sees zeros where a short report ended.
  std::vector<int> reads_at_handover;
  std::vector<Bytes> whole_reports;
  on_report = [&](const std::uint8_t* data) {
    reads_at_handover.push_back(fake.CountCalls("ReadFile"));
    whole_reports.emplace_back(data, data + 3);
  };

  fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
  fake.QueueInput(board, {0x07, 0x02});  // short
  fake.QueueInput(board, {0x00, 0x02, 0x15, 0xEE, 0xFF});  // longer than the report: cut
  ASSERT_TRUE(PumpUntil([&] { return reports.size() == 3; }));

  EXPECT_EQ(reports[0].report_id, 0x00);
  EXPECT_EQ(reports[0].data, (Bytes{0x01, 0x90, 0x01}));
  EXPECT_EQ(reports[1].report_id, 0x07);
  EXPECT_EQ(reports[1].data, (Bytes{0x02}));
  EXPECT_EQ(whole_reports[1], (Bytes{0x02, 0x00, 0x00}));
  EXPECT_EQ(reports[2].data, (Bytes{0x02, 0x15, 0xEE}));
  for (const Report& report : reports) EXPECT_EQ(report.device, device);
  EXPECT_EQ(reads_at_handover, (std::vector<int>{1, 2, 3}));

  for (const auto& call : fake.Calls()) {
    if (call.name == "ReadFile") {
      EXPECT_EQ(call.args.at(2), "4") << "the input report length";
    }
  }
}

TEST_F(ControllerTest, BothBoardsAreReadAndTheirReportsTellWhichIsWhich) {
  const Id first = fake.AddBoard();
  fake.AddOtherDevices(1);
  const Id second = fake.AddBoard();
  CreateAndScan();
  TJvHidDevice* last = CheckOutBoards();
  const auto listed = Enumerated();
  EXPECT_EQ(last, listed[2].first);
  EXPECT_TRUE(listed[0].first->IsCheckedOut());

  fake.QueueInput(first, {0x00, 0x01, 0x01, 0x00});
  ASSERT_TRUE(PumpUntil([&] { return reports.size() == 1; }));
  fake.QueueInput(second, {0x00, 0x01, 0x02, 0x00});
  ASSERT_TRUE(PumpUntil([&] { return reports.size() == 2; }));
  EXPECT_EQ(reports[0].device, listed[0].first);
  EXPECT_EQ(reports[1].device, listed[2].first);
}

TEST_F(ControllerTest, WithoutADataHandlerNothingIsRead) {
  fake.AddBoard();
  Create();
  controller->OnDeviceData = nullptr;  // devices take the handler when the first scan creates them
  Pump();
  ASSERT_NE(CheckOutBoards(), nullptr);
  EXPECT_TRUE(fake.OpenHandles().empty());
  EXPECT_TRUE(data_errors.empty()) << "no reading was asked for";
}

TEST_F(ControllerTest, ReadingStartsOnceALaterScanFindsTheDeviceOpenForReadWrite) {
  // A node that only becomes accessible after it appeared, as udev does it on Linux.
  const Id board = fake.AddBoard();
  fake.RefuseOpen(board, hidsys::FakeHidServices::Refusal::kReadWrite);
  CreateAndScan();
  TJvHidDevice* device = CheckOutBoards();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(fake.OpenHandles().empty()) << "no reading";
  EXPECT_TRUE(data_errors.empty());

  fake.RefuseOpen(board, hidsys::FakeHidServices::Refusal::kNone);
  NoticeAndPump();
  EXPECT_EQ(device_changes, 1) << "no device came or went";
  fake.QueueInput(board, {0x00, 0x02, 0x3F, 0x00});
  ASSERT_TRUE(PumpUntil([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports[0].device, device);
}

TEST_F(ControllerTest, AReadThatCannotBeStartedIsReported) {
  const Id board = fake.AddBoard();
  CreateAndScan();
  fake.RefuseOpen(board, hidsys::FakeHidServices::Refusal::kReadWrite);
  TJvHidDevice* device = CheckOutBoards();
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !data_errors.empty(); }));
  // The scan that follows finds the same board, still not open for reading: nothing more.
  loop.PumpUntil(invoker, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(data_errors, std::vector<TJvHidDevice*>{device});
  EXPECT_EQ(Enumerated(), (std::vector<std::pair<TJvHidDevice*, int>>{{device, 0}}));
  EXPECT_EQ(device_changes, 1);
  EXPECT_TRUE(fake.OpenHandles().empty());
}

TEST_F(ControllerTest, AfterUnplugTheReaderEndsInsteadOfSpinning) {
  const Id board = fake.AddBoard();
  TJvHidDevice* device = ReadingBoard();

  // The device goes before any scan has noticed: the blocked read fails.
  fake.Unplug(board);
  ASSERT_TRUE(PumpUntil([&] { return !data_errors.empty(); }));
  // Give a spinning reader the time to show itself.
  loop.PumpUntil(invoker, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(fake.CountCalls("ReadFile"), 1);
  EXPECT_EQ(data_errors.size(), 1u);

  NoticeAndPump();
  EXPECT_FALSE(device->IsPluggedIn());
  EXPECT_TRUE(fake.OpenHandles().empty());
}

TEST_F(ControllerTest, AReportReadBeforeTheScanThatUnplugsItIsNotHandedOver) {
  const Id board = fake.AddBoard();
  TJvHidDevice* device = ReadingBoard();

  // While the next scan runs, the reader reads a report and waits for the UI thread; the scan
  // then finds the board gone.
  fake.SetCallHook([&](const hidsys::FakeHidServices::Call& call) {
    if (call.name != "SetupDiGetClassDevsA") return;
    const int wakes = loop.Wakes();
    fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
    ASSERT_TRUE(loop.WaitForWakeAfter(wakes)) << "the hand-over was posted";
    fake.Unplug(board);
  });
  NoticeAndPump();
  EXPECT_FALSE(device->IsPluggedIn());
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(fake.OpenHandles().empty());
}

enum class Pending { kBlockedRead, kHandOver, kHandOverToAShutDownInvoker };

class ShutdownTest : public ControllerTest, public ::testing::WithParamInterface<Pending> {};

TEST_P(ShutdownTest, DestructionStopsEveryReaderAndReleasesEverything) {
  const Id board = fake.AddBoard();
  fake.AddOtherDevices(1);
  ReadingBoard();
  const std::uint8_t leds[] = {0x00, 0x3F};
  std::uint32_t written = 0;
  ASSERT_TRUE(Enumerated()[0].first->WriteFile(leds, sizeof leds, written));
  if (GetParam() != Pending::kBlockedRead) {
    const int wakes = loop.Wakes();
    fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
    ASSERT_TRUE(loop.WaitForWakeAfter(wakes));
  }
  if (GetParam() == Pending::kHandOverToAShutDownInvoker) invoker.Shutdown();

  controller.reset();
  Pump();
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(fake.OpenHandles().empty());
  EXPECT_EQ(fake.LoadedLibraries(), 0);
  if (GetParam() == Pending::kBlockedRead) {
    EXPECT_EQ(fake.CountCalls("CancelIoEx"), 1) << "the blocked read was cancelled, not waited out";
  }
}

INSTANTIATE_TEST_SUITE_P(Pending, ShutdownTest,
                         ::testing::Values(Pending::kBlockedRead, Pending::kHandOver,
                                           Pending::kHandOverToAShutDownInvoker));

}  // namespace
}  // namespace hidctl::testing
