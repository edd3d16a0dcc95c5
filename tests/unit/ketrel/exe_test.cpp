// Ketrel.exe as built: the resources it carries, and the program started on its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/wait_until.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the resource of the given type and name out of module into a vector, or returns an empty
// one when it is missing or cannot be loaded. The copy matters because the locked pointer refers
// to the mapped module, which FreeLibrary unmaps.
Bytes ResourceBytes(HMODULE module, const char* type, const char* name) {
  HRSRC found = FindResourceA(module, name, type);
  if (!found) return {};
  const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(module, found)));
  return data ? Bytes(data, data + SizeofResource(module, found)) : Bytes{};
}

TEST(KetrelExeTest, IconGroup1IsKetrelIco) {
  // Mapping the executable as a data file and image resource makes its resources readable without
  // running any of its code.
  HMODULE exe = LoadLibraryExA(KETREL_EXE, nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << GetLastError();
  // The group: one 32x32 image of 16 colours, 4 bits a pixel.
  const Bytes group = ResourceBytes(exe, MAKEINTRESOURCEA(14), MAKEINTRESOURCEA(1));
  // A group is a 6-byte header and one 14-byte entry per image, so 20 bytes means a single image.
  // Byte 4 is the image count, bytes 6 to 8 are width, height and colour count, byte 12 is the low
  // byte of bits per pixel, and bytes 18 and 19 hold the little-endian id of the RT_ICON resource.
  ASSERT_EQ(group.size(), 6u + 14u);
  EXPECT_EQ(group[4], 1);
  EXPECT_EQ(group[6], 32);
  EXPECT_EQ(group[7], 32);
  EXPECT_EQ(group[8], 16);
  EXPECT_EQ(group[12], 4);
  const int image_id = group[18] | group[19] << 8;
  // Type 3 is RT_ICON; this lookup goes through the id read from the group.
  const Bytes image = ResourceBytes(exe, MAKEINTRESOURCEA(3), MAKEINTRESOURCEA(image_id));
  // Freed only after image holds its own copy of the resource bytes.
  FreeLibrary(exe);

  std::ifstream file(KETREL_ICO, std::ios::binary);
  ASSERT_TRUE(file) << KETREL_ICO;
  const Bytes ico{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_GT(ico.size(), 22u);
  // In an .ico file with one image, its 6-byte header and one 16-byte directory entry come first.
  // The image therefore starts at byte 22 and must equal the icon resource byte for byte.
  EXPECT_EQ(image, Bytes(ico.begin() + 22, ico.end()));
}

TEST(KetrelExeTest, VersionRecordIs1000InGermanWithEveryOtherStringEmpty) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(KETREL_EXE, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> record(size);
  ASSERT_TRUE(GetFileVersionInfoA(KETREL_EXE, 0, size, record.data()));

  void* value = nullptr;
  UINT length = 0;
  // "\\" asks for the fixed block rather than a string.
  ASSERT_TRUE(VerQueryValueA(record.data(), "\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  // The high word is the major number and the low word the minor one, so 0x00010000 with a zero
  // second double word reads 1.0.0.0.
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0u);
  EXPECT_EQ(fixed.dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0u);
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));

  // Translation holds one language and code page pair as two WORDs, 4 bytes in all.
  ASSERT_TRUE(VerQueryValueA(record.data(), "\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  const auto* translation = static_cast<const WORD*>(value);
  EXPECT_EQ(translation[0], 0x0407);
  EXPECT_EQ(translation[1], 1252);

  const struct {
    const char* name;
    const char* text;
  } strings[] = {{"FileVersion", "1.0.0.0"}, {"ProductVersion", "1.0.0.0"},
                 {"CompanyName", ""},        {"FileDescription", ""},
                 {"InternalName", ""},       {"LegalCopyright", ""},
                 {"LegalTrademarks", ""},    {"OriginalFilename", ""},
                 {"ProductName", ""},        {"Comments", ""}};
  for (const auto& s : strings) {
    // 040704E4 is language 0x0407 followed by code page 1252 (0x04E4) as eight hex digits, which
    // names the string block of that translation.
    const std::string path = std::string("\\StringFileInfo\\040704E4\\") + s.name;
    // Reset so that a result left by the previous name cannot be checked a second time.
    value = nullptr;
    length = 0;
    ASSERT_TRUE(VerQueryValueA(record.data(), path.c_str(), &value, &length)) << s.name;
    // A zero length is treated as an empty string, and its pointer is not read.
    EXPECT_STREQ(length ? static_cast<const char*>(value) : "", s.text) << s.name;
  }
}

struct Window {
  HWND handle;
  DWORD process;
};

// EnumWindows callback. It returns FALSE to stop at the first visible window of the wanted process
// whose title matches exactly, storing it in handle, and TRUE otherwise. Titles are read into 64
// bytes, so longer ones are cut off.
BOOL CALLBACK FindProcessWindow(HWND window, LPARAM found) {
  auto& wanted = *reinterpret_cast<Window*>(found);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  char title[64] = {};
  GetWindowTextA(window, title, sizeof title);
  if (process != wanted.process || !IsWindowVisible(window) ||
      std::strcmp(title, "Vindar Ketrel Sample  tav3") != 0) {
    return TRUE;
  }
  wanted.handle = window;
  return FALSE;
}

TEST(KetrelExeTest, ShowsItsWindowAndEndsWithExitCode0WhenItIsClosed) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessA may write into its command line, so it gets a writable array rather than the
  // literal.
  char command[] = KETREL_EXE;
  ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process))
      << GetLastError();

  Window window{nullptr, process.dwProcessId};
  // Polls until the window appears or the process has already ended, so a program that exits at
  // start does not stall the test.
  test_support::WaitUntil([&] {
    EnumWindows(FindProcessWindow, reinterpret_cast<LPARAM>(&window));
    return window.handle || WaitForSingleObject(process.hProcess, 0) != WAIT_TIMEOUT;
  });
  if (window.handle) {
    RECT client;
    GetClientRect(window.handle, &client);
    EXPECT_EQ(client.right, 227);
    EXPECT_EQ(client.bottom, 219);
    PostMessageA(window.handle, WM_CLOSE, 0, 0);
  }
  const bool ended =
      WaitForSingleObject(process.hProcess, test_support::kPatienceMs) == WAIT_OBJECT_0;
  // A hung program is ended with code 1, which the exit code check then reports.
  if (!ended) TerminateProcess(process.hProcess, 1);
  // Starts at 1 so that a failing GetExitCodeProcess cannot pass as 0.
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  // Both handles are closed before any assertion that could leave the test early.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_NE(window.handle, nullptr) << "no window appeared";
  EXPECT_TRUE(ended) << "Ketrel.exe did not end after WM_CLOSE";
  EXPECT_EQ(exit_code, 0u);
}

}  // namespace
