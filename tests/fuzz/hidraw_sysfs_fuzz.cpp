// The Linux HID services reading a hidraw device's sysfs entries and node: the class folder's
// names, uevent, bcdDevice, report_descriptor, and what the node gives to reads. The input is
// written into a kernel-like tree in a temporary folder, and Pyrola's HID module and the caps
// queries walk it as they walk /sys.
//
// Input: fields separated by "\n--\n", in this order, each optional from the end:
//   uevent | bcdDevice | report_descriptor | node contents | another class entry's name
// A field left out leaves its file out (the name: no second entry).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "hid/hid.hpp"
#include "platform/hidsys/linux/hidraw_tree.hpp"
#include "platform/hidsys/linux/linux_hid_services.hpp"
#include "protocol/board.hpp"
#include "tests/fuzz/check.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Fields(std::string_view input) {
  constexpr std::string_view kSeparator = "\n--\n";
  std::vector<std::string> fields;
  for (;;) {
    const std::size_t end = input.find(kSeparator);
    fields.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) return fields;
    input.remove_prefix(end + kSeparator.size());
  }
}

// Rewriting a file by truncation makes ext4 write it out on close, which costs each input
// milliseconds of waiting; a tree in memory costs none.
bool PreferMemoryTree() {
  std::error_code error;
  return fs::is_directory("/dev/shm", error) && ::setenv("TMPDIR", "/dev/shm", 1) == 0;
}

// One board-like device at hidraw0, whose files each input rewrites.
struct Tree {
  Tree() {
    tree.Add(0, hidsys::HidrawTree::Device{});
    class_folder = tree.Roots().hidraw_class;
    device_link = fs::read_symlink(class_folder + "/hidraw0");
    hid::HidOpenLibraries();
  }

  void Write(const std::string& path, const std::vector<std::string>& fields, std::size_t index) {
    std::error_code ignored;
    if (index < fields.size()) {
      hidsys::HidrawTree::WriteFile(path, fields[index]);
    } else {
      fs::remove(path, ignored);
    }
  }

  const bool in_memory = PreferMemoryTree();  // before the tree is made
  hidsys::HidrawTree tree;
  hidsys::LinuxHidServices services{tree.Roots()};
  hidsys::ScopedSystem scope{services};
  std::string class_folder;
  fs::path device_link;
};

// A name the class folder can hold besides hidraw0.
bool UsableName(const std::string& name) {
  return !name.empty() && name.size() < 64 && name != "." && name != ".." && name != "hidraw0" &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// The caps of an interface opened for queries, as the HID controller asks for them.
void QueryCaps(hidsys::Services& services, const std::string& path) {
  const hidsys::Handle handle =
      services.CreateFileA(path.c_str(), 0, 0, nullptr, hidsys::kOpenExisting, 0, nullptr);
  if (handle == hidsys::kInvalidHandle) return;
  const auto hid = services.LoadLibraryA(hidsys::kHidLibrary);
  const auto get_preparsed = reinterpret_cast<hidsys::HidD_GetPreparsedDataFn>(
      services.GetProcAddress(hid, "HidD_GetPreparsedData"));
  const auto get_caps =
      reinterpret_cast<hidsys::HidP_GetCapsFn>(services.GetProcAddress(hid, "HidP_GetCaps"));
  const auto free_preparsed = reinterpret_cast<hidsys::HidD_FreePreparsedDataFn>(
      services.GetProcAddress(hid, "HidD_FreePreparsedData"));
  hidsys::PreparsedData preparsed = nullptr;
  if (get_preparsed(handle, &preparsed)) {
    hidsys::HidpCaps caps{};
    FUZZ_CHECK(get_caps(preparsed, &caps) == hidsys::kHidpStatusSuccess);
    FUZZ_CHECK(free_preparsed(preparsed));
  }
  services.FreeLibrary(hid);
  FUZZ_CHECK(services.CloseHandle(handle));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;  // removed when the run ends
  const auto fields = Fields({reinterpret_cast<const char*>(data), size});
  const std::string hid_folder = tree.tree.HidFolder(0);
  tree.Write(hid_folder + "/uevent", fields, 0);
  tree.Write(tree.tree.UsbFolder(0) + "/bcdDevice", fields, 1);
  tree.Write(hid_folder + "/report_descriptor", fields, 2);
  tree.Write(tree.tree.NodePath(0), fields, 3);
  std::string other;
  if (fields.size() > 4 && UsableName(fields[4])) {
    other = fields[4];
    std::error_code exists;  // a name the fuzzer repeats from an earlier run
    fs::remove(tree.class_folder + "/" + other, exists);
    fs::create_directory_symlink(tree.device_link, tree.class_folder + "/" + other);
  }

  // Pyrola's walk, and its reads through the handle it opens: a report id byte in front of the
  // node's bytes for a device without numbered reports, one read at a time until the node runs
  // dry.
  hid::HidDevicePresent(board::BOARD_PRODUCT_ID, board::BOARD_VENDOR_ID);
  if (const hid::HidHandle handle =
          hid::HidOpenDevice(board::BOARD_PRODUCT_ID, board::BOARD_VENDOR_ID)) {
    for (const std::int32_t length : {1, 4, 65, 4}) {
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
      const std::int32_t read = hid::HidRead(handle, buffer.data(), length);
      FUZZ_CHECK(read >= 0 && read <= length);
    }
    FUZZ_CHECK(hid::HidClose(handle));
  }
  QueryCaps(tree.services, tree.tree.Roots().dev + "/hidraw0");
  if (!other.empty()) {
    QueryCaps(tree.services, tree.tree.Roots().dev + "/" + other);
    std::error_code ignored;
    fs::remove(tree.class_folder + "/" + other, ignored);
  }
  return 0;
}
