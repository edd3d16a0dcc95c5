/*
 * Runs LinuxHidServices against a HidrawTree, a scratch tree of class folder, dev nodes and
 * per-device folders that is passed in as the service's roots. The tests cover enumeration through
 * the SetupDi entries, attributes parsed from uevent and bcdDevice, which paths open with which
 * access, reads that put the report id first, cancel and close of blocked reads, writes, caps,
 * library lookup, and concurrent use. The fixture helpers reach every entry through LoadLibraryA
 * and GetProcAddress as a caller would, so each test also covers the entry tables. Nodes are
 * regular files, FIFOs or absent, depending on whether a test writes, streams reports or only
 * queries.
 */
#include "platform/hidsys/linux/linux_hid_services.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hidsys/linux/hidraw_tree.hpp"

namespace hidsys {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// Access 0 gives a query open, which can read attributes and caps but cannot read or write
// reports.
constexpr std::uint32_t kReadWrite = kGenericRead | kGenericWrite;

// The board's layout with report id 1 declared, so that hidraw delivers the id itself.
const Bytes kNumberedDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01,
                                   0x75, 0x08, 0x95, 0x03, 0x81, 0x02, 0x95, 0x07, 0x91,
                                   0x02, 0xC0};

// Returns a node file's bytes exactly as written, so a test can see what WriteFile put into a
// regular-file node. An unopenable file reads as empty.
std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class LinuxHidServicesTest : public ::testing::Test {
 protected:
  template <typename Fn>
  Fn Entry(const char* library, const char* name) {
    return reinterpret_cast<Fn>(services_.GetProcAddress(services_.LoadLibraryA(library), name));
  }

  // Every list taken here must go to SetupDiDestroyDeviceInfoList; OpenLists-style bookkeeping is
  // not checked in this file, but the tests destroy each list.
  DevInfo HidList() {
    return services_.SetupDiGetClassDevsA(&kHidInterfaceClass, nullptr, nullptr,
                                          kDigcfPresent | kDigcfDeviceInterface);
  }

  // The path at `index` of `list`; nullopt when the enumeration ends there.
  std::optional<std::string> PathAt(DevInfo list, std::uint32_t index) {
    // Follows the two-call detail protocol: a size query without a buffer, then a block sized to
    // the answer with its leading size field set.
    auto enumerate = Entry<SetupDiEnumDeviceInterfacesFn>(kSetupLibrary,
                                                          "SetupDiEnumDeviceInterfaces");
    auto detail = Entry<SetupDiGetDeviceInterfaceDetailAFn>(kSetupLibrary,
                                                            "SetupDiGetDeviceInterfaceDetailA");
    DeviceInterfaceData data{};
    data.cbSize = sizeof data;
    // A failed enumerate marks the end of the list, which ListedPaths relies on to stop.
    if (!enumerate(list, nullptr, &kHidInterfaceClass, index, &data)) return std::nullopt;
    std::uint32_t size = 0;
    // The size query must fail even as it reports the size; a success here would mean the protocol
    // changed.
    EXPECT_EQ(detail(list, &data, nullptr, 0, &size, nullptr), 0);
    std::vector<char> block(size);
    // Without kDetailDataSize in the block's first field the call fails, as
    // DetailQueryChecksTheBlock shows.
    std::memcpy(block.data(), &kDetailDataSize, sizeof kDetailDataSize);
    EXPECT_EQ(detail(list, &data, block.data(), size, nullptr, nullptr), 1);
    // The returned size counts the terminator, so the path read from kDetailPathOffset ends inside
    // the block.
    return std::string(block.data() + kDetailPathOffset);
  }

  std::vector<std::string> ListedPaths() {
    DevInfo list = HidList();
    std::vector<std::string> paths;
    // The next index is always the number of paths found so far, so the loop walks indices 0, 1, 2
    // and so on until enumeration fails.
    while (auto path = PathAt(list, static_cast<std::uint32_t>(paths.size()))) {
      paths.push_back(*path);
    }
    // Destroying the list must succeed once; a second destroy of the same list returns 0.
    EXPECT_EQ(services_.SetupDiDestroyDeviceInfoList(list), 1);
    return paths;
  }

  Handle Open(int number, std::uint32_t access) {
    return services_.CreateFileA(tree_.NodePath(number).c_str(), access, 3, nullptr,
                                 kOpenExisting, 0, nullptr);
  }

  // The services hand back attributes only on success. On failure, the prefilled sentinels check
  // that the record was left alone.
  std::optional<HiddAttributes> Attributes(Handle handle) {
    auto get = Entry<HidD_GetAttributesFn>(kHidLibrary, "HidD_GetAttributes");
    // The record is prefilled with sentinel values, so a failed call that writes even one field is
    // caught.
    HiddAttributes attributes{0, 0x1111, 0x2222, 0x3333};
    if (get(handle, &attributes)) return attributes;
    // A failed query leaves the record as it was.
    EXPECT_EQ(attributes.VendorID, 0x1111);
    EXPECT_EQ(attributes.ProductID, 0x2222);
    EXPECT_EQ(attributes.VersionNumber, 0x3333);
    return std::nullopt;
  }

  // Bytes read by one ReadFile of `length` bytes; nullopt when it fails (with a count of 0).
  std::optional<Bytes> Read(Handle handle, std::uint32_t length) {
    // The buffer is filled with 0xEE and the count starts at 99, so bytes or counts a read did not
    // really set still show.
    Bytes buffer(length, 0xEE);
    std::uint32_t count = 99;
    const bool ok = services_.ReadFile(handle, buffer.data(), length, &count, nullptr);
    if (!ok) {
      EXPECT_EQ(count, 0u);
      return std::nullopt;
    }
    // The buffer is trimmed to the count, so comparisons see only the bytes the read delivered.
    // For example, 4 bytes read into a 64-byte buffer compare as 4.
    buffer.resize(count);
    return buffer;
  }

  // Puts bytes into the FIFO standing for node `number`, as one report from the device.
  void Send(int number, const Bytes& report) {
    // A non-blocking write-only open of a FIFO fails while nothing has it open for reading, so
    // this needs a handle already open on the node.
    const int fd = ::open(tree_.NodePath(number).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
    ::close(fd);
  }

  HidrawTree tree_;
  LinuxHidServices services_{tree_.Roots()};
};

TEST_F(LinuxHidServicesTest, ListsHidrawNodesInNumericOrder) {
  EXPECT_THAT(ListedPaths(), IsEmpty());
  // Nodes are added as 10, 2, 1 and must list as 1, 2, 10, which is numeric order and not the
  // directory's order or string order.
  for (int number : {10, 2, 1}) tree_.Add(number, {});
  // Names without a plain decimal number after "hidraw", including a leading zero or a sign, are
  // skipped and not listed.
  for (const char* stray : {"hidrawX", "hidraw", "hidraw01", "hidraw-3", "other"}) {
    HidrawTree::WriteFile(tree_.Roots().hidraw_class + "/" + stray, "");
  }
  const std::string dev = tree_.Roots().dev;
  EXPECT_THAT(ListedPaths(), ElementsAre(dev + "/hidraw1", dev + "/hidraw2", dev + "/hidraw10"));

  // Another class lists nothing, and a missing class folder means no HID interfaces at all.
  const Guid other_class{};
  // A class other than kHidInterfaceClass gives a list that enumerates nothing.
  DevInfo list = services_.SetupDiGetClassDevsA(&other_class, nullptr, nullptr, 0x12);
  EXPECT_EQ(PathAt(list, 0), std::nullopt);
  services_.SetupDiDestroyDeviceInfoList(list);
  // When the class folder is missing, the result is still a valid, empty list rather than
  // kInvalidDevInfo, and it can be destroyed once.
  LinuxHidServices nowhere({.hidraw_class = tree_.Roots().dev + "/none", .dev = dev});
  list = nowhere.SetupDiGetClassDevsA(&kHidInterfaceClass, nullptr, nullptr, 0x12);
  ASSERT_NE(list, kInvalidDevInfo);
  EXPECT_EQ(PathAt(list, 0), std::nullopt);
  EXPECT_EQ(nowhere.SetupDiDestroyDeviceInfoList(list), 1);
  EXPECT_EQ(nowhere.SetupDiDestroyDeviceInfoList(list), 0);
}

// The class folder stays open between lists. One that goes away with its devices lists nothing and
// is let go, so that a folder made anew in its place is listed by the list after that.
TEST_F(LinuxHidServicesTest, ListsAClassFolderMadeAnew) {
  const std::string folder = tree_.Roots().hidraw_class;
  const std::string dev = tree_.Roots().dev;
  tree_.Add(0, {});
  EXPECT_THAT(ListedPaths(), ElementsAre(dev + "/hidraw0"));
  tree_.Remove(0);
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  tree_.Add(1, {});
  // This list still reads the removed folder it held open. Finding that folder empty makes the
  // services let go of it.
  EXPECT_THAT(ListedPaths(), IsEmpty());  // the folder that went away
  EXPECT_THAT(ListedPaths(), ElementsAre(dev + "/hidraw1"));
  // A third list shows that the new folder, once opened, stays in use.
  EXPECT_THAT(ListedPaths(), ElementsAre(dev + "/hidraw1"));
}

TEST_F(LinuxHidServicesTest, DetailQueryChecksTheBlock) {
  tree_.Add(0, {});
  auto enumerate =
      Entry<SetupDiEnumDeviceInterfacesFn>(kSetupLibrary, "SetupDiEnumDeviceInterfaces");
  auto detail = Entry<SetupDiGetDeviceInterfaceDetailAFn>(kSetupLibrary,
                                                          "SetupDiGetDeviceInterfaceDetailA");
  DevInfo list = HidList();
  DeviceInterfaceData data{};
  // cbSize is checked for an exact match, so one byte too many is refused just as one too few is
  // in the fake.
  data.cbSize = sizeof data + 1;
  EXPECT_EQ(enumerate(list, nullptr, &kHidInterfaceClass, 0, &data), 0);
  data.cbSize = sizeof data;
  ASSERT_EQ(enumerate(list, nullptr, &kHidInterfaceClass, 0, &data), 1);

  const std::string path = tree_.NodePath(0);
  const auto size = static_cast<std::uint32_t>(kDetailPathOffset + path.size() + 1);
  // The 'x' fill shows whether a failed call wrote anything at the path offset. The 8 spare bytes
  // leave room past the declared size.
  std::vector<char> block(size + 8, 'x');
  const std::uint32_t wrong = kDetailDataSize + 1;
  std::memcpy(block.data(), &wrong, 4);
  std::uint32_t required = 0;
  // A bad size field fails the call but still reports the required size.
  EXPECT_EQ(detail(list, &data, block.data(), size, &required, nullptr), 0);
  EXPECT_EQ(required, size);
  std::memcpy(block.data(), &kDetailDataSize, 4);
  EXPECT_EQ(detail(list, &data, block.data(), size - 1, nullptr, nullptr), 0);
  EXPECT_EQ(block[kDetailPathOffset], 'x');
  DeviceInterfaceData unknown = data;
  // An interface record whose Reserved field was not produced by this list is refused.
  unknown.Reserved = 2;
  EXPECT_EQ(detail(list, &unknown, block.data(), size, nullptr, nullptr), 0);
  ASSERT_EQ(detail(list, &data, block.data(), size, nullptr, nullptr), 1);
  EXPECT_EQ(std::string(block.data() + kDetailPathOffset), path);
  services_.SetupDiDestroyDeviceInfoList(list);
  // After the list is destroyed, its interface records are no longer accepted.
  EXPECT_EQ(detail(list, &data, block.data(), size, nullptr, nullptr), 0);
}

TEST_F(LinuxHidServicesTest, AttributesFromUeventAndBcdDevice) {
  struct Case {
    const char* name;
    std::string uevent;
    std::optional<std::string> bcd_device;  // none: a virtual device
    std::optional<HiddAttributes> expected;
  };
  // Vendor and product come from the second and third fields of HID_ID, read as hex. Here 0000AAAA
  // and 0000EF22 give 0xAAAA and 0xEF22.
  const std::string board = "HID_ID=0003:0000AAAA:0000EF22\n";
  // A bad bcdDevice only zeroes the version. A missing or malformed HID_ID fails the whole query.
  // A field is malformed if it is not three fields, is empty, has a non-hex digit or a sign, has
  // more than 8 digits, or holds a value over 16 bits.
  const Case cases[] = {
      {"board", board, "0100\n", HiddAttributes{10, 0xAAAA, 0xEF22, 0x0100}},
      {"lower-case hex among other lines",
       "DRIVER=hid-generic\nHID_ID=0003:0000aaaa:0000ef22\nHID_NAME=x", "1234",
       HiddAttributes{10, 0xAAAA, 0xEF22, 0x1234}},
      {"virtual device", board, std::nullopt, HiddAttributes{10, 0xAAAA, 0xEF22, 0}},
      {"malformed bcdDevice", board, "01x0\n", HiddAttributes{10, 0xAAAA, 0xEF22, 0}},
      {"empty bcdDevice", board, "", HiddAttributes{10, 0xAAAA, 0xEF22, 0}},
      {"bcdDevice too wide", board, "10000\n", HiddAttributes{10, 0xAAAA, 0xEF22, 0}},
      {"no HID_ID", "DRIVER=hid-generic\nHID_NAME=x\n", "0100", std::nullopt},
      {"empty uevent", "", "0100", std::nullopt},
      {"two fields", "HID_ID=0003:0000AAAA\n", "0100", std::nullopt},
      {"empty field", "HID_ID=0003::0000EF22\n", "0100", std::nullopt},
      {"four fields", "HID_ID=0003:0000AAAA:0000EF22:1\n", "0100", std::nullopt},
      {"not hex", "HID_ID=0003:0000AAAG:0000EF22\n", "0100", std::nullopt},
      {"vendor over 16 bits", "HID_ID=0003:0001AAAA:0000EF22\n", "0100", std::nullopt},
      {"too many digits", "HID_ID=0003:00000AAAA:0000EF22\n", "0100", std::nullopt},
      {"signed", "HID_ID=0003:-AAAA:0000EF22\n", "0100", std::nullopt},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HidrawTree::Device device;
    // The virtual-device case gets no bcdDevice at all. In the other cases, the case's text is
    // written over the file after Add.
    if (!c.bcd_device) device.bcd_device.reset();
    // Each case uses its own node number, so no case can see an earlier case's folder or anything
    // the services kept about it.
    tree_.Add(number, device, HidrawTree::Node::kNone);
    HidrawTree::WriteFile(tree_.HidFolder(number) + "/uevent", c.uevent);
    if (c.bcd_device) HidrawTree::WriteFile(tree_.UsbFolder(number) + "/bcdDevice", *c.bcd_device);

    const Handle handle = Open(number, 0);
    ASSERT_NE(handle, kInvalidHandle);
    const auto attributes = Attributes(handle);
    ASSERT_EQ(attributes.has_value(), c.expected.has_value());
    if (c.expected) {
      // A successful query always sets Size to 10, whatever the parsed values are.
      EXPECT_EQ(attributes->Size, 10u);
      EXPECT_EQ(attributes->VendorID, c.expected->VendorID);
      EXPECT_EQ(attributes->ProductID, c.expected->ProductID);
      EXPECT_EQ(attributes->VersionNumber, c.expected->VersionNumber);
    }
    EXPECT_EQ(services_.CloseHandle(handle), 1);
    ++number;
  }
}

// Query opens answer from the class link and the folder's attributes as they were read before; a
// device that takes the place of another under the same node name has a new class entry and a
// folder of its own, and is read afresh.
TEST_F(LinuxHidServicesTest, DeviceReplacedUnderTheSameNodeNameIsSeenAsTheNewOne) {
  struct Step {
    HidrawTree::Device device;
    HiddAttributes expected;
  };
  // Consecutive steps differ only in version, or only in product, under node 3. A cached answer
  // from the previous device would fail the next step.
  const Step steps[] = {
      {{.bcd_device = 0x0100}, {10, 0xAAAA, 0xEF22, 0x0100}},
      {{.bcd_device = 0x0200}, {10, 0xAAAA, 0xEF22, 0x0200}},
      {{.product_id = 0x1234}, {10, 0xAAAA, 0x1234, 0x0100}},
      {{.bcd_device = 0x0100}, {10, 0xAAAA, 0xEF22, 0x0100}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expected.VersionNumber);
    tree_.Remove(3);
    tree_.Add(3, step.device, HidrawTree::Node::kNone);
    for (int query = 0; query < 2; ++query) {
      // Query opens answer from what a list saw, so a list is taken before each open. The two
      // queries per step show that the second open also reads the new device.
      services_.SetupDiDestroyDeviceInfoList(HidList());  // as a walk lists before it opens
      const Handle handle = Open(3, 0);
      const auto attributes = Attributes(handle);
      ASSERT_TRUE(attributes);
      EXPECT_EQ(attributes->ProductID, step.expected.ProductID);
      EXPECT_EQ(attributes->VersionNumber, step.expected.VersionNumber);
      services_.CloseHandle(handle);
    }
  }
}

TEST_F(LinuxHidServicesTest, OpensOnlyNodesItListsAndFailsRefusedOrVanishedOnes) {
  // With Node::kNone there is no node file, so only opens with access 0 can work.
  tree_.Add(0, {}, HidrawTree::Node::kNone);  // no node: only a query open works
  tree_.Add(1, {});
  tree_.Add(2, {}, HidrawTree::Node::kNone);
  // A directory stands in the node's place: the query open still works from the listing, but a
  // read-write open of it fails.
  ASSERT_EQ(::mkdir(tree_.NodePath(2).c_str(), 0700), 0);  // a node that refuses the open

  const Handle query = Open(0, 0);
  ASSERT_NE(query, kInvalidHandle);
  EXPECT_GT(static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(query)), 0);
  EXPECT_TRUE(Attributes(query));
  EXPECT_EQ(Read(query, 4), std::nullopt);
  std::uint32_t written = 9;
  EXPECT_EQ(services_.WriteFile(query, "\0\1", 2, &written, nullptr), 0);
  // A failed write sets the written count to 0 rather than leaving it at 9.
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Open(0, kReadWrite), kInvalidHandle);
  EXPECT_NE(Open(2, 0), kInvalidHandle);
  EXPECT_EQ(Open(2, kReadWrite), kInvalidHandle);

  const std::string dev = tree_.Roots().dev;
  // Only the exact path dev/hidrawN of a listed node is accepted. Refused are an empty path, an
  // unrelated file, a missing or trailing or zero-padded number, a missing slash, a path through
  // "..", and a number no list has seen.
  for (const std::string& path : {std::string(), std::string("/etc/passwd"), dev + "/hidraw",
                                  dev + "/hidraw1x", dev + "/hidraw01", dev + "hidraw1",
                                  dev + "/../dev/hidraw1", dev + "/hidraw7"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(services_.CreateFileA(path.c_str(), 0, 3, nullptr, 3, 0, nullptr), kInvalidHandle);
  }
  EXPECT_EQ(services_.CreateFileA(nullptr, 0, 3, nullptr, 3, 0, nullptr), kInvalidHandle);

  // An entry that goes away between the list and the open.
  DevInfo list = HidList();
  const Handle before = Open(1, kReadWrite);
  ASSERT_NE(before, kInvalidHandle);
  // The device goes away after the list was taken and after one handle was opened.
  tree_.Remove(1);
  // The old list still yields the removed path, because it keeps what it saw when it was taken.
  EXPECT_EQ(PathAt(list, 1), dev + "/hidraw1");
  EXPECT_EQ(Open(1, kReadWrite), kInvalidHandle);
  // A handle opened before the removal now fails its attribute query, because the device folder it
  // reads is gone.
  EXPECT_EQ(Attributes(before), std::nullopt);
  // A query open answers from what the list saw, but the device's folder has gone with it.
  const Handle snapshot = Open(1, 0);
  ASSERT_NE(snapshot, kInvalidHandle);
  EXPECT_EQ(Attributes(snapshot), std::nullopt);
  services_.CloseHandle(snapshot);
  services_.SetupDiDestroyDeviceInfoList(list);
  // A list taken after the removal no longer has hidraw1, so even a query open of it is refused.
  services_.SetupDiDestroyDeviceInfoList(HidList());  // a list taken now has no hidraw1
  EXPECT_EQ(Open(1, 0), kInvalidHandle);

  EXPECT_EQ(services_.CloseHandle(before), 1);
  // Closing the same handle twice returns 0 the second time.
  EXPECT_EQ(services_.CloseHandle(before), 0);
  EXPECT_EQ(services_.CloseHandle(query), 1);
}

TEST_F(LinuxHidServicesTest, ReadPutsTheReportIdFirstAndKeepsToTheBuffer) {
  struct Case {
    const char* name;
    Bytes descriptor;
    Bytes sent;  // what hidraw delivers
    std::uint32_t length;
    Bytes expected;
  };
  // For an unnumbered descriptor the read puts a 0 id byte first and then cuts to the buffer. For
  // example, {01 90 01} read with length 2 gives {00 01}. With a numbered descriptor the bytes
  // stay as delivered. A malformed descriptor or a missing one counts as unnumbered.
  const Case cases[] = {
      {"unnumbered", kBoardReportDescriptor, {0x01, 0x90, 0x01}, 4, {0x00, 0x01, 0x90, 0x01}},
      {"unnumbered, long buffer", kBoardReportDescriptor, {0x02, 0x3F, 0x00}, 64,
       {0x00, 0x02, 0x3F, 0x00}},
      {"unnumbered, short buffer", kBoardReportDescriptor, {0x01, 0x90, 0x01}, 2, {0x00, 0x01}},
      {"unnumbered, id byte only", kBoardReportDescriptor, {0x01, 0x90, 0x01}, 1, {0x00}},
      {"numbered", kNumberedDescriptor, {0x01, 0x02, 0x15, 0x00}, 4, {0x01, 0x02, 0x15, 0x00}},
      {"numbered, short buffer", kNumberedDescriptor, {0x01, 0x02, 0x15, 0x00}, 2, {0x01, 0x02}},
      {"malformed descriptor counts as unnumbered", {0x85}, {0x01}, 4, {0x00, 0x01}},
      {"no descriptor counts as unnumbered", {}, {0x01}, 4, {0x00, 0x01}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node is a FIFO, so Send can put a report in after the handle has opened it for reading.
    tree_.Add(number, {.report_descriptor = c.descriptor}, HidrawTree::Node::kFifo);
    // An empty descriptor here means no descriptor file at all, not an empty one.
    if (c.descriptor.empty()) ::unlink((tree_.HidFolder(number) + "/report_descriptor").c_str());
    const Handle handle = Open(number, kReadWrite);
    ASSERT_NE(handle, kInvalidHandle);
    Send(number, c.sent);
    EXPECT_EQ(Read(handle, c.length), c.expected);
    services_.CloseHandle(handle);
    ++number;
  }
}

TEST_F(LinuxHidServicesTest, ReadFailsWhenNoReportCanCome) {
  // The empty regular file gives end of file at once, which the read treats as a node that is
  // gone.
  tree_.Add(0, {});  // a regular empty file: end of file at once, as a node that is gone
  const Handle handle = Open(0, kReadWrite);
  EXPECT_EQ(Read(handle, 4), std::nullopt);
  const Handle write_only = Open(0, kGenericWrite);
  // A write-only handle cannot read, even when the node could deliver input.
  EXPECT_EQ(Read(write_only, 4), std::nullopt);
  services_.CloseHandle(handle);
  services_.CloseHandle(write_only);
  EXPECT_EQ(Read(handle, 4), std::nullopt);
}

TEST_F(LinuxHidServicesTest, CancelAndCloseWakeABlockedReadAndLaterReadsFail) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    // Each mode gets its own FIFO, so the close run cannot see the cancel run's node or report.
    const int number = close ? 1 : 0;
    tree_.Add(number, {}, HidrawTree::Node::kFifo);
    const Handle handle = Open(number, kReadWrite);
    ASSERT_NE(handle, kInvalidHandle);
    std::atomic<bool> returned = false;
    auto read = std::async(std::launch::async, [&] {
      auto result = Read(handle, 4);
      returned = true;
      return result;
    });
    // 30 ms gives the read time to block. The returned flag then shows that it is still waiting
    // before the cancel or close.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned);  // nothing was sent: the read waits
    if (close) {
      EXPECT_EQ(services_.CloseHandle(handle), 1);
    } else {
      EXPECT_EQ(services_.CancelIoEx(handle, nullptr), 1);
    }
    EXPECT_EQ(read.get(), std::nullopt);
    if (!close) {
      // This comes before CloseHandle because the non-blocking open in Send needs a reader on the
      // FIFO.
      Send(number, {1, 2, 3});  // a report at hand does not bring a cancelled handle back
      EXPECT_EQ(Read(handle, 4), std::nullopt);
      services_.CloseHandle(handle);
    }
    EXPECT_EQ(Read(handle, 4), std::nullopt);
  }
}

TEST_F(LinuxHidServicesTest, WriteSendsTheBufferAsItStands) {
  tree_.Add(0, {});
  const Handle handle = Open(0, kReadWrite);
  const std::uint8_t report[] = {0x00, 0x2A};
  std::uint32_t written = 0;
  EXPECT_EQ(services_.WriteFile(handle, report, 2, &written, nullptr), 1);
  EXPECT_EQ(written, 2u);
  // The bytes reach the node unchanged, including the leading 0x00 report id.
  EXPECT_EQ(ReadWhole(tree_.NodePath(0)), std::string("\x00\x2A", 2));
  const Handle read_only = Open(0, kGenericRead);
  // A read-only handle cannot write, and a closed handle cannot write either.
  EXPECT_EQ(services_.WriteFile(read_only, report, 2, &written, nullptr), 0);
  services_.CloseHandle(read_only);
  services_.CloseHandle(handle);
  EXPECT_EQ(services_.WriteFile(handle, report, 2, &written, nullptr), 0);
}

TEST_F(LinuxHidServicesTest, CapsGiveReportLengthsWithTheIdByte) {
  tree_.Add(0, {}, HidrawTree::Node::kNone);
  // Caps lengths count the report id byte. The unnumbered board gives 4 and 2; the numbered
  // descriptor gives 4 and 8.
  tree_.Add(1, {.report_descriptor = kNumberedDescriptor}, HidrawTree::Node::kNone);
  tree_.Add(2, {}, HidrawTree::Node::kNone);
  ::unlink((tree_.HidFolder(2) + "/report_descriptor").c_str());
  auto get = Entry<HidD_GetPreparsedDataFn>(kHidLibrary, "HidD_GetPreparsedData");
  auto caps_of = Entry<HidP_GetCapsFn>(kHidLibrary, "HidP_GetCaps");
  auto free = Entry<HidD_FreePreparsedDataFn>(kHidLibrary, "HidD_FreePreparsedData");
  ASSERT_TRUE(get && caps_of && free);

  struct Case {
    int number;
    std::uint16_t input, output;
  };
  for (const Case& c : {Case{0, 4, 2}, Case{1, 4, 8}}) {
    SCOPED_TRACE(c.number);
    const Handle handle = Open(c.number, 0);
    PreparsedData data = nullptr;
    ASSERT_EQ(get(handle, &data), 1);
    HidpCaps caps{};
    ASSERT_EQ(caps_of(data, &caps), kHidpStatusSuccess);
    EXPECT_EQ(caps.InputReportByteLength, c.input);
    EXPECT_EQ(caps.OutputReportByteLength, c.output);
    EXPECT_EQ(caps.UsagePage, 0xFF00);
    EXPECT_EQ(free(data), 1);
    // A second free of the same data returns 0, and the freed data is then refused by
    // HidP_GetCaps.
    EXPECT_EQ(free(data), 0);
    EXPECT_NE(caps_of(data, &caps), kHidpStatusSuccess);
    services_.CloseHandle(handle);
  }
  PreparsedData data = nullptr;
  const Handle without_descriptor = Open(2, 0);
  EXPECT_EQ(get(without_descriptor, &data), 0);
  services_.CloseHandle(without_descriptor);
}

TEST_F(LinuxHidServicesTest, LibrariesHoldTheirOwnEntries) {
  const Module hid = services_.LoadLibraryA("HID.dll");
  const Module setup = services_.LoadLibraryA("setupapi.dll");
  ASSERT_NE(hid, nullptr);
  ASSERT_NE(setup, nullptr);
  EXPECT_NE(hid, setup);
  // Only the HID and setup libraries load; any other name gives a null module.
  EXPECT_EQ(services_.LoadLibraryA("kernel32.dll"), nullptr);
  EXPECT_NE(services_.GetProcAddress(hid, "HidD_GetAttributes"), nullptr);
  EXPECT_EQ(services_.GetProcAddress(setup, "HidD_GetAttributes"), nullptr);
  // Entry names must match exactly in case, and an entry is found only in its own library.
  EXPECT_EQ(services_.GetProcAddress(hid, "hidd_getattributes"), nullptr);
  EXPECT_NE(services_.GetProcAddress(setup, "SetupDiEnumDeviceInterfaces"), nullptr);
  EXPECT_EQ(services_.GetProcAddress(nullptr, "SetupDiEnumDeviceInterfaces"), nullptr);
  EXPECT_EQ(services_.FreeLibrary(hid), 1);
  // Freeing a null module fails with 0.
  EXPECT_EQ(services_.FreeLibrary(nullptr), 0);
}

// Readers blocked on their handles while other threads open, query and close handles and take
// lists: every read ends when its handle is cancelled or closed, and nothing races (TSan).
TEST_F(LinuxHidServicesTest, StressHandlesAcrossThreads) {
  constexpr int kReaders = 4;
  constexpr int kChurners = 3;
  for (int number = 0; number < kReaders; ++number) {
    // The reader nodes are FIFOs, so reads block until a report arrives or the handle ends.
    tree_.Add(number, {}, HidrawTree::Node::kFifo);
  }
  // The churners' node is a regular file, so their opens, queries and lists never block.
  tree_.Add(kReaders, {});
  std::atomic<bool> stop = false;
  std::vector<std::thread> churners;
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&, t] {
      while (!stop) {
        // One churner opens read-write and the others use query opens, so both kinds of handle are
        // made and closed alongside the blocked reads.
        const Handle handle = Open(kReaders, t == 0 ? kReadWrite : 0);
        EXPECT_NE(handle, kInvalidHandle);
        EXPECT_TRUE(Attributes(handle));
        EXPECT_EQ(services_.CloseHandle(handle), 1);
        DevInfo list = HidList();
        // In numeric order the churners' node is always the fifth entry, at index kReaders,
        // whatever the readers' handles are doing.
        EXPECT_TRUE(PathAt(list, kReaders));
        services_.SetupDiDestroyDeviceInfoList(list);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<Handle> handles;
    std::vector<std::future<std::optional<Bytes>>> reads;
    for (int number = 0; number < kReaders; ++number) {
      handles.push_back(Open(number, kReadWrite));
      reads.push_back(std::async(std::launch::async,
                                 [this, handle = handles.back()] { return Read(handle, 4); }));
    }
    // The round number picks which reader's node gets this round's only report, so over the rounds
    // each node gets one.
    Send(round % kReaders, {0x01, 0x10, 0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int number = 0; number < kReaders; ++number) {
      // Even-numbered handles are cancelled before their close and odd ones are only closed, so
      // both ways of ending a blocked read race with the churners.
      if (number % 2 == 0) services_.CancelIoEx(handles[number], nullptr);
      services_.CloseHandle(handles[number]);
    }
    int delivered = 0;
    for (auto& read : reads) {
      if (auto bytes = read.get()) {
        // A delivered read always carries the 0 id byte first, because the FIFO nodes use the
        // board's unnumbered descriptor.
        EXPECT_THAT(*bytes, ElementsAre(0x00, 0x01, 0x10, 0x00));
        ++delivered;
      }
    }
    // A report nobody took goes with the FIFO's last reader, so each round starts empty.
    EXPECT_LE(delivered, 1);
  }
  stop = true;
  for (auto& churner : churners) churner.join();
}

}  // namespace
}  // namespace hidsys
