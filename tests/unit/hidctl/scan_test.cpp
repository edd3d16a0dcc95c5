// Scans, the device list, enumeration, check-out and writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/unit/hidctl/controller_fixture.hpp"

namespace hidctl::testing {
namespace {

// Create only posts the first scan to the invoker, so no class list is asked for until Pump runs
// it. The board sits at system position 1 between two other devices, and each listed object must
// carry the index and path of its position, 0 through 2.
TEST_F(ControllerTest, FirstScanRunsFromTheLoopAndListsInterfacesInSystemOrder) {
  fake.AddOtherDevices(1);
  fake.AddBoard(0x0123);
  fake.AddOtherDevices(1);
  Create();
  EXPECT_EQ(fake.CountCalls("SetupDiGetClassDevsA"), 0) << "the scan waits for the loop";

  Pump();
  EXPECT_EQ(device_changes, 1);
  const auto listed = Enumerated();
  ASSERT_EQ(listed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listed[i].second, i);
    EXPECT_EQ(listed[i].first->DevicePath(), fake.PathOf(i));
    EXPECT_TRUE(listed[i].first->IsPluggedIn());
    EXPECT_FALSE(listed[i].first->IsCheckedOut());
  }
  // The argument given to AddBoard comes back as the board's version number, and the vendor and
  // product IDs are the ones CheckOutBoards matches on.
  EXPECT_EQ(listed[1].first->VendorID(), 0xAAAA);
  EXPECT_EQ(listed[1].first->ProductID(), 0xEF22);
  EXPECT_EQ(listed[1].first->VersionNumber(), 0x0123);
  EXPECT_EQ(listed[0].first->VendorID(), 0x1234);
  // A scan keeps nothing open.
  EXPECT_TRUE(fake.OpenHandles().empty());
  // Besides handles, the scan must also free the device information list and any preparsed data it
  // took while probing.
  EXPECT_EQ(fake.OpenLists(), 0);
  EXPECT_EQ(fake.OpenPreparsedData(), 0);
}

// The first scan calls OnDeviceChange even with an empty list. Later scans announce only a
// difference, as the rescan test's final notice shows.
TEST_F(ControllerTest, FirstScanAnnouncesAChangeEvenWhenNothingIsThere) {
  CreateAndScan();
  EXPECT_EQ(device_changes, 1);
  EXPECT_TRUE(Enumerated().empty());
}

class MissingServicesTest : public ControllerTest,
                           public ::testing::WithParamInterface<std::string> {};

// With a library or a single entry point withheld, the controller never starts the notice source,
// runs no scan and announces nothing. Destruction must still unload whatever it did load, bringing
// LoadedLibraries back to zero.
TEST_P(MissingServicesTest, ItNeverScansNorFollowsNotices) {
  // Parameters ending in ".dll" withhold a whole library; the others withhold one function within
  // it.
  if (GetParam().ends_with(".dll")) {
    fake.WithholdLibrary(GetParam());
  } else {
    fake.WithholdEntry(GetParam());
  }
  fake.AddBoard();
  Create();
  EXPECT_FALSE(notices->IsRunning());
  Pump();
  EXPECT_EQ(device_changes, 0);
  EXPECT_EQ(fake.CountCalls("SetupDiGetClassDevsA"), 0);
  controller.reset();
  EXPECT_EQ(fake.LoadedLibraries(), 0);
}

INSTANTIATE_TEST_SUITE_P(Parts, MissingServicesTest,
                         ::testing::Values("hid.dll", "setupapi.dll", "HidP_GetCaps",
                                           "SetupDiGetDeviceInterfaceDetailA"),
                         [](const auto& test) {
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so "hid.dll" becomes "hid_dll".
                           std::string name = test.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// Each case gives its gtest name suffix, a function that spoils the board's interface in the fake
// before the scan, and whether the board should still be listed.
struct ProbeCase {
  const char* name;
  std::function<void(hidsys::FakeHidServices&, hidsys::FakeHidServices::InterfaceId)> spoil;
  bool listed;
};

class ProbeTest : public ControllerTest, public ::testing::WithParamInterface<ProbeCase> {};

// The board is flanked by two healthy devices, so the expected count is 3 if it survives and 2 if
// it does not. This shows that a failed probe drops only that interface and still closes what it
// opened.
TEST_P(ProbeTest, InterfacesThatCannotBeOpenedOrQueriedAreNotListed) {
  fake.AddOtherDevices(1);
  const Id board = fake.AddBoard();
  fake.AddOtherDevices(1);
  GetParam().spoil(fake, board);
  CreateAndScan();
  const auto listed = Enumerated();
  const bool board_listed = std::any_of(listed.begin(), listed.end(), [&](const auto& entry) {
    return entry.first->DevicePath() == fake.PathOf(board);
  });
  EXPECT_EQ(board_listed, GetParam().listed);
  EXPECT_EQ(listed.size(), GetParam().listed ? 3u : 2u);
  EXPECT_TRUE(fake.OpenHandles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, ProbeTest,
    ::testing::Values(
        ProbeCase{"RefusesEveryOpen",
                  [](auto& fake, auto id) { fake.RefuseOpen(id, hidsys::FakeHidServices::Refusal::kAll); },
                  false},
        ProbeCase{"RefusesWithNullHandle",
                  [](auto& fake, auto id) {
                    // The extra nullptr argument makes the refused open hand back a null handle,
                    // which must count as a failed open too.
                    fake.RefuseOpen(id, hidsys::FakeHidServices::Refusal::kAll, nullptr);
                  },
                  false},
        ProbeCase{"AttributesFail", [](auto& fake, auto id) { fake.FailAttributes(id); }, false},
        ProbeCase{"DetailFails", [](auto& fake, auto id) { fake.FailDetail(id); }, false},
        ProbeCase{"NoDetailSize", [](auto& fake, auto id) { fake.ReportRequiredSize(id, 0); }, false},
        ProbeCase{"HugeDetailSize",
                  [](auto& fake, auto id) { fake.ReportRequiredSize(id, 0x7FFFFFFF); }, false},
        ProbeCase{"QueryOpenOnly",
                  [](auto& fake, auto id) {
                    // Only read-write opens are refused, so the query probe succeeds and the board
                    // is still listed.
                    fake.RefuseOpen(id, hidsys::FakeHidServices::Refusal::kReadWrite);
                  },
                  true}),
    [](const auto& test) { return std::string(test.param.name); });

// Trace: the board gets id 0 and the others ids 1 and 2. The board is checked out, then the board
// and id 1 are unplugged and id 3 is added. The checked-out board keeps slot 0, id 2 keeps its
// object and moves to slot 1, and id 3 is appended at slot 2.
TEST_F(ControllerTest, RescanKeepsPresentDevicesDropsGoneOnesAndAppendsNewOnes) {
  const Id board = fake.AddBoard();
  fake.AddOtherDevices(2);  // 1 and 2
  CreateAndScan();
  const auto before = Enumerated();
  TJvHidDevice* checked_out = nullptr;
  ASSERT_TRUE(controller->CheckOutByIndex(checked_out, 0));

  fake.Unplug(board);
  // This removes the first of the two other devices; the board took id 0.
  fake.Unplug(1);
  fake.AddOtherDevices(1);  // 3
  NoticeAndPump();

  EXPECT_EQ(device_changes, 2);
  const auto after = Enumerated();
  ASSERT_EQ(after.size(), 2u);
  // The index is 1, not 0, because the unplugged board object still holds slot 0. Enumerate skips
  // it, but indexes still count it.
  EXPECT_EQ(after[0], std::make_pair(before[2].first, 1)) << "kept: same object, board still before it";
  EXPECT_EQ(after[1].second, 2);
  EXPECT_EQ(after[1].first->DevicePath(), fake.PathOf(3));
  // The checked-out board stays in its place, unplugged, its handles closed.
  EXPECT_FALSE(checked_out->IsPluggedIn());
  EXPECT_TRUE(checked_out->IsCheckedOut());
  TJvHidDevice* again = nullptr;
  // Slot 0 holds an object that is both checked out and unplugged, so the check-out is refused.
  EXPECT_FALSE(controller->CheckOutByIndex(again, 0));
  EXPECT_TRUE(fake.OpenHandles().empty());

  // A notice without a change scans but announces nothing.
  NoticeAndPump();
  // Three class lists so far: the first scan, the unplug notice and this one. Since the lists
  // match, the change count stays at 2.
  EXPECT_EQ(fake.CountCalls("SetupDiGetClassDevsA"), 3);
  EXPECT_EQ(device_changes, 2);
}

// If the class list itself cannot be had, the scan keeps its old list instead of treating every
// device as gone. No change is announced and the board stays listed.
TEST_F(ControllerTest, AListThatCannotBeHadDropsNothing) {
  fake.AddBoard();
  CreateAndScan();
  fake.FailClassList();
  NoticeAndPump();
  EXPECT_EQ(device_changes, 1);
  EXPECT_EQ(Enumerated().size(), 1u);
}

// The handler returns true on its first call (1 < 2) and false on its second (2 < 2). Enumerate
// stops there and returns 2, so the call that refused is counted.
TEST_F(ControllerTest, EnumerateStopsAfterTheFirstRefusal) {
  fake.AddOtherDevices(3);
  CreateAndScan();
  EXPECT_EQ(controller->Enumerate(), 0) << "no handler";
  int calls = 0;
  controller->OnEnumerate = [&](TJvHidDevice*, int) { return ++calls < 2; };
  EXPECT_EQ(controller->Enumerate(), 2);
  EXPECT_EQ(calls, 2);
}

TEST_F(ControllerTest, CheckOutEmptiesTheReferenceAndHandsEachDeviceOutOnce) {
  fake.AddOtherDevices(2);
  CreateAndScan();
  const auto listed = Enumerated();
  TJvHidDevice* device = listed[0].first;
  // Minus one, one past the last of the two devices, and a huge index all fail. Each also nulls
  // the reference, though it held a device on entry.
  for (int bad : {-1, 2, 1 << 30}) {
    EXPECT_FALSE(controller->CheckOutByIndex(device, bad)) << bad;
    EXPECT_EQ(device, nullptr);
    device = listed[0].first;
  }
  // Success fills the reference with the listed object. Checking out the same index again fails
  // and nulls it once more.
  EXPECT_TRUE(controller->CheckOutByIndex(device, 1));
  EXPECT_EQ(device, listed[1].first);
  EXPECT_TRUE(device->IsCheckedOut());
  EXPECT_FALSE(controller->CheckOutByIndex(device, 1));
  EXPECT_EQ(device, nullptr);
}

// Before check-out, WriteFile fails, resets written from 99 to 0 and opens nothing. Check-out
// opens the read handle, the first write opens a separate write handle, and the second write
// reuses it. That makes three CreateFileA calls and two handles left open.
TEST_F(ControllerTest, WritesGoThroughAHandleOfTheirOwnOpenedOnceWhileCheckedOut) {
  const Id board = fake.AddBoard();
  CreateAndScan();
  TJvHidDevice* device = Enumerated().at(0).first;
  const std::uint8_t leds[] = {0x00, 0x05};
  std::uint32_t written = 99;
  EXPECT_FALSE(device->WriteFile(leds, sizeof leds, written)) << "not checked out";
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(fake.CountCalls("CreateFileA"), 1) << "only the scan's open";

  ASSERT_TRUE(controller->CheckOutByIndex(device, 0));
  // The reading handle is open once the check-out returns: reports sent from then on are read.
  EXPECT_EQ(fake.OpenHandles().size(), 1u);
  // Writing only after the reader is blocked keeps the read's and the write's opens from
  // interleaving in the call counts.
  ASSERT_TRUE(fake.WaitForBlockedReads(1));
  EXPECT_TRUE(device->WriteFile(leds, sizeof leds, written));
  EXPECT_EQ(written, 2u);
  const std::uint8_t off[] = {0x00, 0x00};
  EXPECT_TRUE(device->WriteFile(off, sizeof off, written));

  const auto writes = fake.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].interface_id, board);
  EXPECT_EQ(writes[0].bytes, (std::vector<std::uint8_t>{0x00, 0x05}));
  EXPECT_EQ(writes[1].bytes, (std::vector<std::uint8_t>{0x00, 0x00}));
  // The same handle for both writes shows the write handle is kept between writes, not reopened.
  EXPECT_EQ(writes[0].handle, writes[1].handle);
  EXPECT_EQ(fake.CountCalls("CreateFileA"), 3) << "scan, read handle, write handle";
  const auto open = fake.OpenHandles();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_NE(std::find(open.begin(), open.end(), writes[0].handle), open.end());
}

// Writes on the old object fail once a scan has marked it unplugged. The replug counts as a third
// change, after the first scan and the unplug.
TEST_F(ControllerTest, ReplugAppendsANewObjectWhileTheOldOneStaysCheckedOut) {
  const Id board = fake.AddBoard();
  fake.AddOtherDevices(1);
  CreateAndScan();
  TJvHidDevice* old_board = CheckOutBoards();
  ASSERT_NE(old_board, nullptr);
  const std::uint8_t leds[] = {0x00, 0x01};
  std::uint32_t written = 0;
  ASSERT_TRUE(old_board->WriteFile(leds, sizeof leds, written));

  fake.Unplug(board);
  NoticeAndPump();
  EXPECT_FALSE(old_board->WriteFile(leds, sizeof leds, written));
  EXPECT_EQ(Enumerated().size(), 1u);

  fake.Replug(board);
  NoticeAndPump();
  EXPECT_EQ(device_changes, 3);
  TJvHidDevice* new_board = CheckOutBoards();
  ASSERT_NE(new_board, nullptr);
  EXPECT_NE(new_board, old_board);
  EXPECT_TRUE(old_board->IsCheckedOut());
  EXPECT_FALSE(old_board->IsPluggedIn());
  // The new object lands at index 2, because the old board still holds slot 0 and the other device
  // slot 1.
  EXPECT_EQ(Enumerated().back(), std::make_pair(new_board, 2)) << "appended behind the old object";

  EXPECT_FALSE(old_board->WriteFile(leds, sizeof leds, written));
  EXPECT_TRUE(new_board->WriteFile(leds, sizeof leds, written));
  EXPECT_EQ(fake.Writes().size(), 2u);
  fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
  ASSERT_TRUE(PumpUntil([&] { return !reports.empty(); }));
  EXPECT_EQ(reports[0].device, new_board);
}

// The board is pulled and something is plugged in under the same path before any scan has run:
// only the failed read tells, and the scan it asks for probes the path again.
struct SamePathCase {
  // Used as the gtest name suffix.
  const char* name;
  bool same_device;  // the board came back, or another device took its node name
};

class SamePathTest : public ControllerTest, public ::testing::WithParamInterface<SamePathCase> {};

// No notice is sent. The reader's failing ReadFile is the only signal: it is reported once through
// OnDeviceDataError and asks for a scan, which the following Pump serves.
TEST_P(SamePathTest, AFailedReadHasItsPathProbedAgain) {
  const Id board = fake.AddBoard();
  TJvHidDevice* old_board = ReadingBoard();
  const int changes = device_changes;

  fake.Unplug(board);
  if (GetParam().same_device) {
    fake.Replug(board);  // no notice at all
  } else {
    // The newcomer reuses the board's exact path with other IDs, so only probing that path again
    // can tell the difference.
    fake.AddInterface({.vendor_id = 0x1234, .product_id = 0x5678,
                                   .input_report_length = 4, .path = fake.PathOf(board)});
  }
  ASSERT_TRUE(PumpUntil([&] { return data_errors.size() == 1; }));
  Pump();  // and the scan the failed read asked for

  if (GetParam().same_device) {
    // The same object goes on reading, at once, and writes reach the board plugged in again.
    ASSERT_TRUE(fake.WaitForBlockedReads(1));
    // The rescan finds the board's IDs at the same path. It keeps the object, announces nothing
    // and restarts its reader.
    EXPECT_EQ(device_changes, changes);
    EXPECT_EQ(Enumerated(), (std::vector<std::pair<TJvHidDevice*, int>>{{old_board, 0}}));
    fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
    ASSERT_TRUE(PumpUntil([&] { return !reports.empty(); }));
    EXPECT_EQ(reports.back().device, old_board);
    const std::uint8_t leds[] = {0x00, 0x01};
    std::uint32_t written = 0;
    EXPECT_TRUE(old_board->WriteFile(leds, sizeof leds, written));
    ASSERT_EQ(fake.Writes().size(), 1u);
    // The write went through a handle the fake ties to the board's interface, the one plugged in
    // again.
    EXPECT_EQ(fake.InterfaceOf(fake.Writes()[0].handle), board);
  } else {
    // The board is gone; the other device is listed behind its object, which stays checked out.
    EXPECT_EQ(device_changes, changes + 1);
    EXPECT_FALSE(old_board->IsPluggedIn());
    EXPECT_TRUE(old_board->IsCheckedOut());
    const auto listed = Enumerated();
    ASSERT_EQ(listed.size(), 1u);
    // The index is 1 because the old board object keeps slot 0.
    EXPECT_EQ(listed[0].second, 1);
    EXPECT_EQ(listed[0].first->VendorID(), 0x1234);
    EXPECT_TRUE(fake.OpenHandles().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Replug, SamePathTest,
                         ::testing::Values(SamePathCase{"SameDeviceBack", true},
                                           SamePathCase{"AnotherDeviceTookThePath", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// A board that still opens but fails every read at once keeps its one object and is tried again
// less and less often; once it reads again, its reports arrive, and a real unplug and replug is
// followed at once.
TEST_F(ControllerTest, ADeviceWhoseReadsKeepFailingIsRetriedWithABackOffInItsOneObject) {
  // FailReads makes each read fail at once while opens still succeed. The handler below checks
  // boards out at every change, so reading starts from the first scan.
  const Id board = fake.AddBoard();
  fake.FailReads(board);
  Create();
  // As the panel does: every change offers the boards for check-out.
  controller->OnDeviceChange = [&](void*) {
    ++device_changes;
    CheckOutBoards();
  };
  Pump();
  const auto listed = Enumerated();
  ASSERT_EQ(listed.size(), 1u);
  TJvHidDevice* device = listed[0].first;
  ASSERT_TRUE(device->IsCheckedOut());

  // Tries at once, again at once, then after 100 and 200 ms: four reads in this time, not
  // thousands, and no device comes or goes.
  loop.PumpUntil(invoker, [] { return false; }, std::chrono::milliseconds(600));
  EXPECT_GE(fake.CountCalls("ReadFile"), 2);
  // This range leaves slack around the four reads the schedule gives in 600 ms and still rules out
  // a reader that retries without pause.
  EXPECT_LE(fake.CountCalls("ReadFile"), 5);
  EXPECT_EQ(device_changes, 1);
  EXPECT_EQ(Enumerated(), listed);
  EXPECT_TRUE(device->IsPluggedIn());
  // Between tries the object holds at most its one read handle, never a growing pile.
  EXPECT_LE(fake.OpenHandles().size(), 1u);

  fake.FailReads(board, false);
  // Wait until the reader blocks again before feeding it a report.
  ASSERT_TRUE(fake.WaitForBlockedReads(1));
  fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
  ASSERT_TRUE(PumpUntil([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports[0].device, device);

  fake.Unplug(board);
  NoticeAndPump();
  fake.Replug(board);
  NoticeAndPump();
  // The three changes are the first scan, the unplug and the replug. The failed-read retries
  // announced none.
  EXPECT_EQ(device_changes, 3);
  const auto replugged = Enumerated();
  ASSERT_EQ(replugged.size(), 1u);
  // Unlike the retries, a real replug produces a new object, which the change handler checks out
  // again.
  EXPECT_NE(replugged[0].first, device);
  EXPECT_TRUE(replugged[0].first->IsCheckedOut());
  fake.QueueInput(board, {0x00, 0x01, 0x91, 0x01});
  ASSERT_TRUE(PumpUntil([&] { return reports.size() == 2; }));
  EXPECT_EQ(reports[1].device, replugged[0].first);
}

// Notices that arrive before a scan has asked for its class list are answered by that scan: three
// notices lead to one list each time. Only the first scan announces a change.
TEST_F(ControllerTest, NoticesBeforeAScanListsAreAnsweredByThatScan) {
  fake.AddBoard();
  Create();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notices->Notify());
  Pump();
  EXPECT_EQ(fake.CountCalls("SetupDiGetClassDevsA"), 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notices->Notify());
  Pump();
  EXPECT_EQ(fake.CountCalls("SetupDiGetClassDevsA"), 2);
  EXPECT_EQ(device_changes, 1);
}

// The hook fires during the noticed scan's walk of a list it has already read. The board added
// then is missing from that list, so its notices must trigger one more scan. That scan finds the
// board and makes the second change.
TEST_F(ControllerTest, AChangeAfterAScanHasListedIsFoundByOneMoreScan) {
  fake.AddOtherDevices(1);
  CreateAndScan();
  // While the next scan walks the list it has read, a board arrives and its notices with it.
  int walked = 0;
  fake.SetCallHook([&](const hidsys::FakeHidServices::Call& call) {
    // Only the first enumeration call after the hook is set acts, so the board is added exactly
    // once.
    if (call.name != "SetupDiEnumDeviceInterfaces" || ++walked != 1) return;
    fake.AddBoard();
    for (int i = 0; i < 3; ++i) notices->Notify();
  });
  NoticeAndPump();
  EXPECT_EQ(fake.CountCalls("SetupDiGetClassDevsA"), 3) << "first, noticed, and one for the late change";
  EXPECT_EQ(device_changes, 2);
  ASSERT_EQ(Enumerated().size(), 2u);
  EXPECT_EQ(Enumerated()[1].first->VendorID(), 0xAAAA);
}

}  // namespace
}  // namespace hidctl::testing
