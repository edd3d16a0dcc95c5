/*
 * Tests for the hid module's device walk and transfers, run against fake system services that
 * record every call they receive. Each test builds a Rig, adds fake interfaces, opens the module's
 * libraries and then compares the recorded call texts, open handles and open lists with what the
 * walk must do. The walk tests cover call order, access modes, id and version matching, the index
 * limit and every failure path. The transfer tests keep one handle open on a board and cover read,
 * write, cancel and attachment.
 */
#include "hid/hid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/hidsys/fake/fake_hid_services.hpp"

namespace hid {
namespace {

using hidsys::FakeHidServices;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The ids the tests pass to find the board added with AddBoard; one case swaps them to show that
// product comes first.
constexpr std::uint32_t kProduct = 0xEF22;
constexpr std::uint32_t kVendor = 0xAAAA;

// The platform's record sizes, written out rather than taken from the code under test.
constexpr bool k32Bit = sizeof(void*) == 4;
// These sizes depend on pointer width, and the expected call texts embed them, so a record layout
// that differs from the platform shows up as a mismatched call.
const std::string kInterfaceData = k32Bit ? "{cbSize=28}" : "{cbSize=32}";
const std::string kDetailBlock = k32Bit ? "{cbSize=5}" : "{cbSize=8}";
const std::string kInheritable = std::string("{nLength=") + (k32Bit ? "12" : "24") +
                                 ", lpSecurityDescriptor=null, bInheritHandle=1}";
const std::string kHidGuid = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The fake services in place, with the module's libraries released at the end.
struct Rig {
  // The body runs before the members are destroyed, so HidCloseLibraries still reaches the fake,
  // and every test also checks that nothing the module loaded stays loaded.
  ~Rig() {
    HidCloseLibraries();
    EXPECT_EQ(fake.LoadedLibraries(), 0);
  }

  // Loads the libraries, then forgets the calls made so far.
  void OpenLibraries() {
    // Clearing after a successful open makes each expected call list start at the walk itself, not
    // at library loading.
    EXPECT_EQ(HidOpenLibraries(), 0);
    fake.ClearCalls();
  }

  std::vector<std::string> CallTexts() const {
    std::vector<std::string> texts;
    for (const auto& call : fake.Calls()) texts.push_back(call.ToString());
    return texts;
  }

  // Newline-joined so tests can match a substring anywhere in the whole call history.
  std::string AllCalls() const {
    std::string all;
    for (const auto& text : CallTexts()) all += text + "\n";
    return all;
  }

  FakeHidServices fake;
  // Built from fake, so fake must be declared first; members are destroyed in reverse order, so
  // scope ends before fake does.
  hidsys::ScopedSystem scope{fake};
};

// The calls of one walk step at `index`, up to and including the attribute query.
std::vector<std::string> StepCalls(int index, const std::string& path, const std::string& access,
                                   const std::string& security, const std::string& handle) {
  // Every step expects the first list the fake hands out, since each Rig starts with a fresh fake.
  const std::string list = "list#1";
  // The buffer size passed to the second detail query, 4 plus the path plus a terminator; for
  // "fakehid#0" that is 4 + 9 + 1 = 14. The first query passes null and 0 only to learn this size.
  const std::string detail_size = std::to_string(4 + path.size() + 1);
  return {
      R"(GetProcAddress(setupapi.dll, "SetupDiEnumDeviceInterfaces"))",
      "SetupDiEnumDeviceInterfaces(" + list + ", null, " + kHidGuid + ", " +
          std::to_string(index) + ", " + kInterfaceData + ")",
      R"(GetProcAddress(setupapi.dll, "SetupDiGetDeviceInterfaceDetailA"))",
      "SetupDiGetDeviceInterfaceDetailA(" + list + ", " + kInterfaceData + ", null, 0, ptr, null)",
      R"(GetProcAddress(setupapi.dll, "SetupDiGetDeviceInterfaceDetailA"))",
      "SetupDiGetDeviceInterfaceDetailA(" + list + ", " + kInterfaceData + ", " + kDetailBlock +
          ", " + detail_size + ", ptr, null)",
      "CreateFileA(\"" + path + "\", " + access + ", 0x3, " + security + ", 0x3, 0x0, null)",
      R"(GetProcAddress(hid.dll, "HidD_GetAttributes"))",
      "HidD_GetAttributes(" + handle + ", {Size=10})",
  };
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Calls made once per walk before step 0: fetching the HID guid, then requesting the class list
// for it.
const std::vector<std::string> kPrologue = {
    R"(GetProcAddress(hid.dll, "HidD_GetHidGuid"))",
    "HidD_GetHidGuid(ptr)",
    "SetupDiGetClassDevsA(" + kHidGuid + ", null, null, 0x12)",
};

// The other device sits at index 0 and the board at index 1. A presence probe opens with access
// 0x0 and null security, closes every handle it opened, the matching one included, and then
// destroys the list.
TEST(HidWalkTest, PresenceWalkProbesWithoutAccessAndClosesBeforeComparing) {
  Rig rig;
  rig.fake.AddOtherDevices(1);
  rig.fake.AddBoard();
  rig.OpenLibraries();
  EXPECT_EQ(HidDevicePresent(kProduct, kVendor), 1);
  EXPECT_EQ(rig.CallTexts(),
            Concat({kPrologue, StepCalls(0, "fakehid#0", "0x0", "null", "0x4"),
                    {"CloseHandle(0x4)"}, StepCalls(1, "fakehid#1", "0x0", "null", "0x8"),
                    {"CloseHandle(0x8)", "SetupDiDestroyDeviceInfoList(list#1)"}}));
  EXPECT_THAT(rig.fake.OpenHandles(), IsEmpty());
}

// Opening uses read_write access and the inheritable security record; the non-matching handle 0x4
// is closed, and the matching 0x8 is returned still open.
TEST(HidWalkTest, OpenWalkKeepsOnlyTheMatchingHandle) {
  Rig rig;
  rig.fake.AddOtherDevices(1);
  auto board = rig.fake.AddBoard();
  rig.OpenLibraries();
  const HidHandle handle = HidOpenDevice(kProduct, kVendor);
  const std::string read_write = "0xc0000000";
  EXPECT_EQ(rig.CallTexts(),
            Concat({kPrologue, StepCalls(0, "fakehid#0", read_write, kInheritable, "0x4"),
                    {"CloseHandle(0x4)"},
                    StepCalls(1, "fakehid#1", read_write, kInheritable, "0x8"),
                    {"SetupDiDestroyDeviceInfoList(list#1)"}}));
  ASSERT_EQ(handle, 0x8u);
  ASSERT_EQ(rig.fake.OpenHandles().size(), 1u);
  EXPECT_EQ(rig.fake.InterfaceOf(rig.fake.OpenHandles()[0]), board);

  rig.fake.ClearCalls();
  // HidClose returns nonzero on success. A second close still calls CloseHandle and passes on its
  // failure, and HidClose(0) makes no call, so only two CloseHandle calls are recorded.
  EXPECT_NE(HidClose(handle), 0);
  EXPECT_EQ(HidClose(handle), 0);  // already closed: the close fails
  EXPECT_EQ(HidClose(0), 0);
  EXPECT_THAT(rig.CallTexts(), ElementsAre("CloseHandle(0x8)", "CloseHandle(0x8)"));
  EXPECT_THAT(rig.fake.OpenHandles(), IsEmpty());
}

TEST(HidWalkTest, MatchesOnLow16BitsWithProductFirstAndVersionUnlessAny) {
  struct Case {
    std::uint16_t device_version;
    std::uint32_t product, vendor, version;
    bool found;
  };
  // Only the low 16 bits are compared: 0x1EF22 gives 0xEF22, 0xFFFFAAAA gives 0xAAAA and 0x70100
  // gives 0x0100. Versions 0xFFFFFFFF and 0x1FFFF both reduce to 0xFFFF and match any device
  // version.
  const Case cases[] = {
      {0x0100, kProduct, kVendor, kAnyVersion, true},
      {0x0100, kProduct, kVendor, 0x0100, true},
      {0x0100, kProduct, kVendor, 0x0101, false},
      {0x0000, kProduct, kVendor, 0x0000, true},
      {0xFFFF, kProduct, kVendor, 0x1234, false},
      {0x0100, kVendor, kProduct, kAnyVersion, false},  // ids swapped
      {0x0100, 0x1EF22, 0xFFFFAAAA, 0x70100, true},     // high bits ignored
      {0x0100, kProduct, kVendor, 0xFFFFFFFF, true},    // any version, in the low 16 bits
      {0x0100, kProduct, kVendor, 0x1FFFF, true},
      {0x0100, kProduct + 1, kVendor, kAnyVersion, false},
      {0x0100, kProduct, 0xAAAB, kAnyVersion, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "device version " << c.device_version
                                    << ", args " << c.product << " " << c.vendor << " "
                                    << c.version);
    Rig rig;
    rig.fake.AddBoard(c.device_version);
    rig.OpenLibraries();
    EXPECT_EQ(HidDevicePresent(c.product, c.vendor, c.version), c.found ? 1 : 0);
    const HidHandle handle = HidOpenDevice(c.product, c.vendor, c.version);
    EXPECT_EQ(handle != 0, c.found);
    // HidClose(0) returns 0, so the close result follows whether a handle was found.
    EXPECT_EQ(HidClose(handle) != 0, c.found);
    EXPECT_THAT(rig.fake.OpenHandles(), IsEmpty());
  }
}

// With 255 other devices the board sits at index 255 and is found; with 256 it sits at index 256,
// which is never enumerated, and no enumeration call may carry that index.
TEST(HidWalkTest, ExaminesIndices0To255Only) {
  for (int others : {255, 256}) {
    SCOPED_TRACE(others);
    Rig rig;
    rig.fake.AddOtherDevices(others);
    rig.fake.AddBoard();
    rig.OpenLibraries();
    const bool reachable = others < 256;
    EXPECT_EQ(HidDevicePresent(kProduct, kVendor), reachable ? 1 : 0);
    const HidHandle handle = HidOpenDevice(kProduct, kVendor);
    EXPECT_EQ(handle != 0, reachable);
    HidClose(handle);
    EXPECT_THAT(rig.AllCalls(), Not(HasSubstr(", 256, ")));
    EXPECT_THAT(rig.fake.OpenHandles(), IsEmpty());
    EXPECT_EQ(rig.fake.OpenLists(), 0);
  }
}

// The first board has interface id 1 because one other device precedes it. A board held elsewhere
// refuses only read-write opens, so presence, which opens with no access, still finds it while
// opening skips it. An open that returns 0 is refused like one that returns an invalid handle.
TEST(HidWalkTest, FirstMatchWinsAndRefusedOpensSkipToTheNextBoard) {
  struct Case {
    const char* name;
    FakeHidServices::Refusal first_board_refuses;
    hidsys::Handle refused_result;
    bool second_board;
    bool present;
    int opened_board;  // -1: none
  };
  const auto kNone = FakeHidServices::Refusal::kNone;
  const auto kReadWrite = FakeHidServices::Refusal::kReadWrite;
  const auto kAll = FakeHidServices::Refusal::kAll;
  const hidsys::Handle kZero = nullptr;
  const Case cases[] = {
      {"two boards", kNone, hidsys::kInvalidHandle, true, true, 1},
      {"first held elsewhere", kReadWrite, hidsys::kInvalidHandle, true, true, 2},
      {"only board held elsewhere", kReadWrite, hidsys::kInvalidHandle, false, true, -1},
      {"first gone", kAll, hidsys::kInvalidHandle, true, true, 2},
      {"first opens as 0", kAll, kZero, true, true, 2},
      {"only board opens as 0", kAll, kZero, false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fake.AddOtherDevices(1);
    auto first = rig.fake.AddBoard(1);
    if (c.second_board) rig.fake.AddBoard(2);
    rig.fake.AddOtherDevices(1);
    // The trailing other device is at index 3 with a second board and at index 2 without one; its
    // path must never appear once a match is made.
    const std::string last_path = rig.fake.PathOf(c.second_board ? 3 : 2);
    rig.fake.RefuseOpen(first, c.first_board_refuses, c.refused_result);
    rig.OpenLibraries();

    EXPECT_EQ(HidDevicePresent(kProduct, kVendor), c.present ? 1 : 0);
    // Nothing past a match is looked at.
    if (c.present) {
      EXPECT_THAT(rig.AllCalls(), Not(HasSubstr(last_path)));
    }
    rig.fake.ClearCalls();

    const HidHandle handle = HidOpenDevice(kProduct, kVendor);
    const auto open = rig.fake.OpenHandles();
    if (c.opened_board < 0) {
      EXPECT_EQ(handle, 0u);
      EXPECT_THAT(open, IsEmpty());
    } else {
      EXPECT_THAT(rig.AllCalls(), Not(HasSubstr(last_path)));
      ASSERT_EQ(open.size(), 1u);
      // The returned HidHandle is the numeric value of the system handle.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(open[0]), handle);
      EXPECT_EQ(rig.fake.InterfaceOf(open[0]), c.opened_board);
      EXPECT_EQ(rig.fake.AccessOf(open[0]), hidsys::kGenericRead | hidsys::kGenericWrite);
    }
    HidClose(handle);
  }
}

// Each case runs through both HidDevicePresent and HidOpenDevice. It names one call the failure
// must show and one it must rule out, and every run must end in 0 with no handle or list left
// open.
TEST(HidWalkTest, EveryFailureEndsInZeroWithoutLeaks) {
  using Fake = FakeHidServices;
  struct Case {
    const char* name;
    std::function<void(Fake&, Fake::InterfaceId board)> setup;
    std::string expected_call;  // a call the failure shows in; "" for none
    std::string absent_call;    // a call the failure rules out
    bool open_libraries = true;
  };
  // Without hid.dll or its guid entry the walk still requests a class list, with the guid that was
  // never filled in, and then enumerates nothing.
  const std::string zero_guid_list =
      "SetupDiGetClassDevsA({00000000-0000-0000-0000-000000000000}, null, null, 0x12)";
  const Case cases[] = {
      {"libraries not opened", [](Fake&, auto) {}, zero_guid_list, "SetupDiEnum", false},
      {"no hid.dll", [](Fake& f, auto) { f.WithholdLibrary("hid.dll"); }, zero_guid_list,
       "HidD_GetHidGuid("},
      {"no HidD_GetHidGuid", [](Fake& f, auto) { f.WithholdEntry("HidD_GetHidGuid"); },
       zero_guid_list, "HidD_GetHidGuid("},
      {"no setupapi.dll", [](Fake& f, auto) { f.WithholdLibrary("setupapi.dll"); },
       "SetupDiDestroyDeviceInfoList(list#1)", "SetupDiEnumDeviceInterfaces("},
      {"no SetupDiEnumDeviceInterfaces",
       [](Fake& f, auto) { f.WithholdEntry("SetupDiEnumDeviceInterfaces"); },
       "SetupDiDestroyDeviceInfoList(list#1)", "SetupDiEnumDeviceInterfaces("},
      {"no SetupDiGetDeviceInterfaceDetailA",
       [](Fake& f, auto) { f.WithholdEntry("SetupDiGetDeviceInterfaceDetailA"); },
       "SetupDiDestroyDeviceInfoList(list#1)", "CreateFileA"},
      {"no HidD_GetAttributes", [](Fake& f, auto) { f.WithholdEntry("HidD_GetAttributes"); },
       "CloseHandle", "HidD_GetAttributes("},
      {"no class list", [](Fake& f, auto) { f.FailClassList(); }, "", "SetupDiDestroy"},
      {"enumeration fails", [](Fake& f, auto) { f.EndEnumerationAt(0); },
       "SetupDiDestroyDeviceInfoList(list#1)", "SetupDiGetDeviceInterfaceDetailA("},
      {"detail query fails", [](Fake& f, auto board) { f.FailDetail(board); },
       R"(CreateFileA("", )", "HidD_GetAttributes("},
      {"size query gives no size", [](Fake& f, auto board) { f.ReportRequiredSize(board, 0); },
       "SetupDiDestroyDeviceInfoList(list#1)", "CreateFileA"},
      {"size too small for the fixed part",
       [](Fake& f, auto board) { f.ReportRequiredSize(board, 4); },
       "SetupDiDestroyDeviceInfoList(list#1)", "CreateFileA"},
      {"attributes fail", [](Fake& f, auto board) { f.FailAttributes(board); }, "CloseHandle",
       ""},
      {"open gives INVALID_HANDLE_VALUE",
       [](Fake& f, auto board) { f.RefuseOpen(board, Fake::Refusal::kAll); },
       "SetupDiDestroyDeviceInfoList(list#1)", "HidD_GetAttributes("},
      {"open gives 0",
       [](Fake& f, auto board) { f.RefuseOpen(board, Fake::Refusal::kAll, nullptr); },
       "SetupDiDestroyDeviceInfoList(list#1)", "HidD_GetAttributes("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool open : {false, true}) {
      SCOPED_TRACE(open ? "HidOpenDevice" : "HidDevicePresent");
      Rig rig;
      auto board = rig.fake.AddBoard();
      c.setup(rig.fake, board);
      if (c.open_libraries) rig.OpenLibraries();
      // Casting the handle gives both branches a signed integer type to compare with 0.
      EXPECT_EQ(open ? static_cast<std::int64_t>(HidOpenDevice(kProduct, kVendor))
                     : HidDevicePresent(kProduct, kVendor),
                0);
      const std::string calls = rig.AllCalls();
      if (!c.expected_call.empty()) {
        EXPECT_THAT(calls, HasSubstr(c.expected_call));
      }
      if (!c.absent_call.empty()) {
        EXPECT_THAT(calls, Not(HasSubstr(c.absent_call)));
      }
      EXPECT_THAT(rig.fake.OpenHandles(), IsEmpty());
      EXPECT_EQ(rig.fake.OpenLists(), 0);
    }
  }
}

// An interface whose attributes cannot be read must not match, even for ids and a version of 0, so
// unread attributes are not treated as zeros.
TEST(HidWalkTest, InterfaceWithoutAttributesMatchesNoIdsNotEvenZero) {
  for (bool entry_missing : {false, true}) {
    SCOPED_TRACE(entry_missing ? "entry missing" : "query fails");
    Rig rig;
    auto device = rig.fake.AddInterface({});
    if (entry_missing) {
      rig.fake.WithholdEntry("HidD_GetAttributes");
    } else {
      rig.fake.FailAttributes(device);
    }
    rig.OpenLibraries();
    EXPECT_EQ(HidDevicePresent(0, 0, 0), 0);
    EXPECT_EQ(HidOpenDevice(0, 0), 0u);
    EXPECT_THAT(rig.fake.OpenHandles(), IsEmpty());
  }
}

// Each way of failing on the first board must only skip it; the walk goes on and opens the second
// board.
TEST(HidWalkTest, SkippedInterfacesDoNotHideALaterBoard) {
  using Fake = FakeHidServices;
  const std::function<void(Fake&, Fake::InterfaceId)> failures[] = {
      [](Fake& f, auto id) { f.FailDetail(id); },
      [](Fake& f, auto id) { f.ReportRequiredSize(id, 0); },
      [](Fake& f, auto id) { f.FailAttributes(id); },
      [](Fake& f, auto id) { f.RefuseOpen(id, Fake::Refusal::kAll); },
  };
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    SCOPED_TRACE(i);
    Rig rig;
    failures[i](rig.fake, rig.fake.AddBoard());
    auto second = rig.fake.AddBoard();
    rig.OpenLibraries();
    EXPECT_EQ(HidDevicePresent(kProduct, kVendor), 1);
    const HidHandle handle = HidOpenDevice(kProduct, kVendor);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(rig.fake.InterfaceOf(rig.fake.OpenHandles().at(0)), second);
    HidClose(handle);
  }
}

// An open handle on the board.
class HidTransferTest : public ::testing::Test {
 protected:
  // board_ is initialised before SetUp runs, because member initialisers run in the constructor,
  // so the board exists before the libraries open and the walk runs.
  void SetUp() override {
    rig_.OpenLibraries();
    handle_ = HidOpenDevice(kProduct, kVendor);
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override { HidClose(handle_); }

  Rig rig_;
  const FakeHidServices::InterfaceId board_ = rig_.fake.AddBoard();
  HidHandle handle_ = 0;
};

// Queued reports make a read that wrongly gets through return at once instead of hanging the test.
TEST_F(HidTransferTest, GuardsCallNothing) {
  // Reports at hand, so that a read let through fails the test instead of blocking it.
  for (int i = 0; i < 5; ++i) rig_.fake.QueueInput(board_, {1, 2, 3, 4});
  std::uint8_t buffer[4] = {9, 9, 9, 9};
  struct Case {
    HidHandle handle;
    std::uint8_t* buffer;
    std::int32_t length;
  };
  // A null handle, a null buffer, and lengths of 0, -1 and INT_MIN must each return 0 without any
  // system call and leave the buffer untouched.
  const Case cases[] = {{0, buffer, 4}, {handle_, nullptr, 4}, {handle_, buffer, 0},
                        {handle_, buffer, -1}, {handle_, buffer, INT_MIN}};
  rig_.fake.ClearCalls();
  for (const Case& c : cases) {
    EXPECT_EQ(HidRead(c.handle, c.buffer, c.length), 0);
    EXPECT_EQ(HidWrite(c.handle, c.buffer, c.length), 0);
  }
  EXPECT_THAT(rig_.fake.Calls(), IsEmpty());
  EXPECT_THAT(buffer, ElementsAre(9, 9, 9, 9));
}

TEST_F(HidTransferTest, ReadWaitsForAReportAndFailsAfterUnplug) {
  std::uint8_t buffer[4] = {};
  // The read runs on its own thread; WaitForBlockedReads confirms it is waiting, and the 20 ms
  // check shows it does not return while no report is queued.
  auto read = std::async(std::launch::async, [&] { return HidRead(handle_, buffer, 4); });
  ASSERT_TRUE(rig_.fake.WaitForBlockedReads(1));
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  rig_.fake.QueueInput(board_, {0x00, 0x01, 0x90, 0x01});
  EXPECT_EQ(read.get(), 4);
  EXPECT_THAT(buffer, ElementsAre(0x00, 0x01, 0x90, 0x01));
  // Handle 0x4 is the board's, because it is the only interface and so takes the first handle.
  EXPECT_EQ(rig_.fake.Calls().back().ToString(), "ReadFile(0x4, ptr, 4, ptr, null)");

  read = std::async(std::launch::async, [&] { return HidRead(handle_, buffer, 4); });
  ASSERT_TRUE(rig_.fake.WaitForBlockedReads(1));
  // Unplugging ends the blocked read with 0, and later reads on the same handle return 0 as well.
  rig_.fake.Unplug(board_);
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(HidRead(handle_, buffer, 4), 0);
}

// HidCancel(0) returns 0 and makes no CancelIoEx call. A real cancel ends the blocked read and
// keeps later reads failing, even after a report is queued.
TEST_F(HidTransferTest, CancelEndsABlockedReadAndLaterOnes) {
  EXPECT_EQ(HidCancel(0), 0);
  EXPECT_EQ(rig_.fake.CountCalls("CancelIoEx"), 0);
  std::uint8_t buffer[4] = {};
  auto read = std::async(std::launch::async, [&] { return HidRead(handle_, buffer, 4); });
  ASSERT_TRUE(rig_.fake.WaitForBlockedReads(1));
  EXPECT_NE(HidCancel(handle_), 0);
  EXPECT_EQ(read.get(), 0);
  rig_.fake.QueueInput(board_, {0x00, 0x01, 0x90, 0x01});
  EXPECT_EQ(HidRead(handle_, buffer, 4), 0);
}

TEST_F(HidTransferTest, DeviceAttachedUntilUnpluggedEvenAfterAReplug) {
  EXPECT_EQ(HidDeviceAttached(0), 0);
  EXPECT_EQ(HidDeviceAttached(handle_), 1);
  rig_.fake.Unplug(board_);
  EXPECT_EQ(HidDeviceAttached(handle_), 0);
  // After a replug the handle stays detached, because attachment belongs to the handle and not to
  // the board.
  rig_.fake.Replug(board_);  // the same board again, but no longer this handle's
  EXPECT_EQ(HidDeviceAttached(handle_), 0);
}

// The bytes go out unchanged, leading 0x00 included, and the return is the byte count; after an
// unplug a write returns 0.
TEST_F(HidTransferTest, WriteSendsTheBufferAsItStands) {
  const std::uint8_t report[] = {0x00, 0x04};
  EXPECT_EQ(HidWrite(handle_, report, 2), 2);
  EXPECT_EQ(rig_.fake.Calls().back().ToString(), "WriteFile(0x4, [00 04], 2, ptr, null)");
  ASSERT_EQ(rig_.fake.Writes().size(), 1u);
  EXPECT_EQ(rig_.fake.Writes()[0].interface_id, board_);

  rig_.fake.Unplug(board_);
  EXPECT_EQ(HidWrite(handle_, report, 2), 0);
}

}  // namespace
}  // namespace hid
