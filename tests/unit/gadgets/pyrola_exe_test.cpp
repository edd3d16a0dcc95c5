// Pyrola.exe as built: its resources, read from the file, and its window, once it runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>

#include "pyrola/resources/icon.hpp"
#include "tests/unit/gadgets/win32_test_support.hpp"
#include "tests/wait_until.hpp"

namespace {

using test_support::WaitUntil;

// Resources are looked up only under this language, so one stored under another language is not
// found.
constexpr WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// PYROLA_EXE is the program's path relative to this test's folder.
std::string PyrolaPath() {
  // GetModuleFileNameA gives this test's own path.
  char self[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self);
  // Keeps everything up to and including the last separator. With no separator, npos + 1 is 0 and
  // the whole name is erased, leaving PYROLA_EXE alone.
  path.erase(path.find_last_of("\\/") + 1);
  return path + PYROLA_EXE;
}

// Copies a record out of raw bytes. When the bytes are too short, it returns a zero-filled record,
// so a short resource makes the checks fail instead of reading past the end.
template <typename Record>
Record Read(std::string_view bytes, std::size_t offset) {
  Record record{};
  if (offset + sizeof record <= bytes.size()) {
    std::memcpy(&record, bytes.data() + offset, sizeof record);
  }
  return record;
}

class PyrolaResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // LOAD_LIBRARY_AS_DATAFILE maps the file only to read its resources; none of its code runs.
    module_ = ::LoadLibraryExA(PyrolaPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << PyrolaPath();
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }

  // A US English resource's bytes; empty when there is none.
  std::string_view Resource(LPCSTR type, int id) const {
    HRSRC found = ::FindResourceExA(module_, type, MAKEINTRESOURCEA(id), kUsEnglish);
    if (!found) return {};
    // The view points into the loaded module and stays valid until TearDown frees it.
    return {static_cast<const char*>(::LockResource(::LoadResource(module_, found))),
            ::SizeofResource(module_, found)};
  }

  HMODULE module_ = nullptr;
};

TEST_F(PyrolaResources, IconGroupOneHoldsTheWindowsImageIn16Colours) {
  const std::string_view group = Resource(RT_GROUP_ICON, 1);
  // A group icon resource is a 6-byte directory header followed by a 14-byte entry for each image.
  ASSERT_EQ(group.size(), 6u + 14u);  // the directory and one entry
  EXPECT_EQ(Read<WORD>(group, 0), 0);
  EXPECT_EQ(Read<WORD>(group, 2), 1);  // icons
  EXPECT_EQ(Read<WORD>(group, 4), 1);  // one image
  // The entry's width and height are 32 each, followed by a colour count of 16.
  EXPECT_EQ(Read<BYTE>(group, 6), 32);
  EXPECT_EQ(Read<BYTE>(group, 7), 32);
  EXPECT_EQ(Read<BYTE>(group, 8), 16);
  EXPECT_EQ(Read<WORD>(group, 10), 1);  // planes
  EXPECT_EQ(Read<WORD>(group, 12), 4);  // bits a pixel
  // The entry's byte size and resource ID tie the group to its RT_ICON image, which is checked
  // next.
  const auto size = Read<DWORD>(group, 14);
  const auto image_id = Read<WORD>(group, 18);

  const std::string_view image = Resource(RT_ICON, image_id);
  ASSERT_EQ(image.size(), size);
  const auto header = Read<BITMAPINFOHEADER>(image, 0);
  EXPECT_EQ(header.biWidth, 32);
  // The height is doubled because the image holds the colour bitmap and the mask stacked on top of
  // each other.
  EXPECT_EQ(header.biHeight, 64);  // colour and mask
  EXPECT_EQ(header.biBitCount, 4);

  // 0x00030000 is the format version that CreateIconFromResourceEx requires.
  HICON icon = ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(image.data())),
                                          static_cast<DWORD>(image.size()), TRUE, 0x00030000, 32,
                                          32, LR_DEFAULTCOLOR);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gadgets::testing::IconPixelsOver(icon, gadgets::testing::kBackdrop),
            gadgets::testing::ExpectedPixels(pyrola::kIcon));
  ::DestroyIcon(icon);
}

TEST_F(PyrolaResources, ManifestAsksForTheCommonControls6OfItsProcessor) {
  // 24 is RT_MANIFEST's numeric type.
  const std::string manifest(Resource(MAKEINTRESOURCEA(24), 1));  // RT_MANIFEST
  ASSERT_FALSE(manifest.empty());
#ifdef _WIN64
  const std::string processor = "processorArchitecture=\"amd64\"";
#else
  const std::string processor = "processorArchitecture=\"X86\"";
#endif
  const std::size_t identity = manifest.find("<assemblyIdentity");
  const std::size_t dependency = manifest.find("<dependentAssembly>");
  ASSERT_NE(identity, std::string::npos);
  ASSERT_NE(dependency, std::string::npos);
  // The manifest is split at the dependency, so the program's own identity and the common-controls
  // request are each checked only in their own part.
  const std::string own = manifest.substr(identity, dependency - identity);
  const std::string controls = manifest.substr(dependency);
  for (const std::string& part :
       {std::string("type=\"win32\""), std::string("version=\"1.0.0.0\""), processor}) {
    EXPECT_NE(own.find(part), std::string::npos) << part;
  }
  for (const char* part :
       {"type=\"win32\"", "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
        "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\""}) {
    EXPECT_NE(controls.find(part), std::string::npos) << part;
  }
  // The common-controls dependency must name the same processor as the build.
  EXPECT_NE(controls.find(processor), std::string::npos);
}

TEST_F(PyrolaResources, VersionRecordIsVersion1InUsEnglish) {
  ASSERT_FALSE(Resource(RT_VERSION, 1).empty());
  const std::string path = PyrolaPath();
  DWORD ignored = 0;
  // The buffer is sized by GetFileVersionInfoSizeA; a size of 0 means there is no version record,
  // which the next check catches.
  std::string record(::GetFileVersionInfoSizeA(path.c_str(), &ignored), '\0');
  ASSERT_FALSE(record.empty());
  ASSERT_TRUE(
      ::GetFileVersionInfoA(path.c_str(), 0, static_cast<DWORD>(record.size()), record.data()));
  auto query = [&](const char* name) -> std::string_view {
    void* value = nullptr;
    UINT length = 0;
    // A failed query yields an empty view, and Read then gives a zero-filled record.
    if (!::VerQueryValueA(record.data(), name, &value, &length)) return {};
    return {static_cast<const char*>(value), length};
  };

  // The query for "\\" returns the fixed-size block; 0xFEEF04BD is its required signature.
  const auto fixed = Read<VS_FIXEDFILEINFO>(query("\\"), 0);
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  // The major version sits in the high word and the minor in the low word, so 0x00010000 is 1.0.
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0u);
  EXPECT_EQ(fixed.dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0u);
  EXPECT_EQ(fixed.dwFileFlags, 0u);
  EXPECT_EQ(fixed.dwFileOS, 0u);
  EXPECT_EQ(fixed.dwFileType, 0u);

  const std::string_view translation = query("\\VarFileInfo\\Translation");
  ASSERT_EQ(translation.size(), 4u);
  // 0x0409 is US English and 0x04B0 is code page 1200; the string table key below is these two
  // words written in hex.
  EXPECT_EQ(Read<WORD>(translation, 0), 0x0409);
  EXPECT_EQ(Read<WORD>(translation, 2), 0x04B0);

  struct Entry {
    const char* name;
    const char* value;
  };
  for (const Entry& entry :
       {Entry{"ProductVersion", "1.0"}, Entry{"FileVersion", "1.0"}, Entry{"ProductName", "Pyrola"},
        Entry{"FileDescription", "Pyrola"}, Entry{"InternalName", "Pyrola"},
        Entry{"OriginalFilename", "Pyrola"}}) {
    const std::string name = std::string("\\StringFileInfo\\040904B0\\") + entry.name;
    const std::string_view value = query(name.c_str());
    // The length counts the terminating zero.
    EXPECT_EQ(std::string(value.data(), value.empty() ? 0 : std::strlen(value.data())), entry.value)
        << entry.name;
  }
}

struct WindowSearch {
  DWORD process;
  HWND found;
};

// Returning FALSE stops EnumWindows at the first match; returning TRUE goes on to the next window.
BOOL CALLBACK MatchPyrolaWindow(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<WindowSearch*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  // A title longer than 15 characters is cut short and so cannot match.
  char title[16] = {};
  ::GetWindowTextA(window, title, sizeof title);
  if (owner != search->process || std::string_view(title) != "Quelvo") return TRUE;
  search->found = window;
  return FALSE;
}

// Pyrola's window: the top-level window titled "Quelvo" of the given process.
HWND FindPyrolaWindow(DWORD process) {
  WindowSearch search{process, nullptr};
  ::EnumWindows(MatchPyrolaWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// GetWindowText() does not ask another program's controls; the message does.
std::string ControlText(HWND window, int id) {
  char text[64] = {};
  ::SendMessageA(::GetDlgItem(window, id), WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  return text;
}

TEST(PyrolaExe, ShowsItsWindowAndEndsWithExitCodeZeroWhenClosed) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string command = "\"" + PyrolaPath() + "\"";
  // The path is quoted so that spaces in it survive. CreateProcessA may write into the command
  // line, which is why it gets a writable buffer.
  ASSERT_TRUE(::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
  HWND window = nullptr;
  const bool shown = WaitUntil([&] {
    window = FindPyrolaWindow(process.dwProcessId);
    return window && ::IsWindowVisible(window);
  });
  EXPECT_TRUE(shown);
  if (shown) {
    RECT client{};
    ::GetClientRect(window, &client);
    EXPECT_EQ(client.right, 230);
    EXPECT_EQ(client.bottom, 220);
    // The window must be topmost.
    EXPECT_NE(::GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    // No board here.
    EXPECT_EQ(ControlText(window, 0), "No HID device");
    EXPECT_EQ(ControlText(window, 1), "OFF");
    ::PostMessageA(window, WM_CLOSE, 0, 0);
  }
  // A process whose window never appeared gets no wait; it is terminated at once below.
  const bool ended = ::WaitForSingleObject(process.hProcess,
                                           shown ? test_support::kPatienceMs : 0) == WAIT_OBJECT_0;
  EXPECT_TRUE(ended);
  if (!ended) ::TerminateProcess(process.hProcess, 1);
  // The code starts at 1, so a failed query never reads as a clean exit.
  DWORD exit_code = 1;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  if (ended) {
    EXPECT_EQ(exit_code, 0u);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

}  // namespace
