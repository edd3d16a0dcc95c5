// Which DLLs Pyrola.exe and Ketrel.exe load from where. The system takes a DLL a program imports
// from the program's folder first, unless it is one of its known DLLs, which it always takes from
// its own folder; so a program that imports any other DLL loads one planted beside it. (hid.dll
// is loaded by its full name in the system folder, which the HID services' tests check.)
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e-windows/panel.hpp"

namespace e2e_windows {
namespace {

// The known DLLs of Windows 7, the oldest system the programs run on; later ones add to them.
const char* const kKnownDlls[] = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "difxapi.dll", "gdi32.dll",    "iertutil.dll",
    "imagehlp.dll", "imm32.dll",   "kernel32.dll", "lpk.dll",     "msctf.dll",    "msvcrt.dll",
    "normaliz.dll", "nsi.dll",     "ntdll.dll",    "ole32.dll",   "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll",   "sechost.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",  "urlmon.dll",
    "user32.dll",   "usp10.dll",   "wininet.dll",  "wldap32.dll", "ws2_32.dll",
};

bool IsKnownDll(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(kKnownDlls), std::end(kKnownDlls), name) != std::end(kKnownDlls);
}

// The names in a program's import table, read from its file.
std::vector<std::string> ImportedDlls(const std::string& exe) {
  std::ifstream file(exe, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>()};
  const auto at = [&](std::size_t offset, std::size_t size) -> const char* {
    return offset + size <= bytes.size() ? bytes.data() + offset : nullptr;
  };
  std::vector<std::string> names;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
  if (dos == nullptr) return names;
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(at(dos->e_lfanew, sizeof(IMAGE_NT_HEADERS)));
  if (nt == nullptr) return names;
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  // Where an address of the loaded image lies in the file.
  const auto offset_of = [&](DWORD rva) -> std::size_t {
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
      const IMAGE_SECTION_HEADER& section = sections[i];
      if (rva >= section.VirtualAddress && rva < section.VirtualAddress + section.SizeOfRawData) {
        return rva - section.VirtualAddress + section.PointerToRawData;
      }
    }
    return bytes.size();
  };
  DWORD rva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  for (;; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
        at(offset_of(rva), sizeof(IMAGE_IMPORT_DESCRIPTOR)));
    if (entry == nullptr || entry->Name == 0) break;
    const std::size_t name = offset_of(entry->Name);
    if (name >= bytes.size()) break;
    names.emplace_back(bytes.data() + name, strnlen(bytes.data() + name, bytes.size() - name));
  }
  return names;
}

const Program kPrograms[] = {kPyrola, kKetrel};

class DllSearch : public PanelTest, public ::testing::WithParamInterface<Program> {};

TEST_P(DllSearch, EveryImportedDllIsAKnownDll) {
  const std::vector<std::string> imported = ImportedDlls(GetParam().exe);
  ASSERT_FALSE(imported.empty()) << "no import table read from " << GetParam().exe;
  for (const std::string& dll : imported) EXPECT_TRUE(IsKnownDll(dll)) << dll;
}

// comctl32.dll is no known DLL, and the one a program with common controls is the most likely to
// use. Wine takes its own copy of it unless the program's settings say to prefer one found first
// (native, as Windows does with a DLL that is not known): the copy of the program, under a name of
// its own, gets that setting.
TEST_P(DllSearch, AComctl32PlantedBesideTheProgramIsNeverLoaded) {
  const std::string folder = std::string(PLANTED_DIR) + "/" + GetParam().name;
  const std::string copy_name = std::string(GetParam().name) + "-planted.exe";
  ::CreateDirectoryA(WindowsPath(PLANTED_DIR).c_str(), nullptr);
  ::CreateDirectoryA(WindowsPath(folder).c_str(), nullptr);
  ASSERT_TRUE(::CopyFileA(WindowsPath(GetParam().exe).c_str(),
                          WindowsPath(folder + "/" + copy_name).c_str(), FALSE));
  ASSERT_TRUE(::CopyFileA(WindowsPath(TRAP_DLL).c_str(),
                          WindowsPath(folder + "/comctl32.dll").c_str(), FALSE));
  const std::string settings = "Software\\Wine\\AppDefaults\\" + copy_name + "\\DllOverrides";
  const char native_first[] = "native,builtin";
  ASSERT_EQ(::RegSetKeyValueA(HKEY_CURRENT_USER, settings.c_str(), "comctl32", REG_SZ, native_first,
                              sizeof native_first),
            ERROR_SUCCESS);

  Start(folder + "/" + copy_name, GetParam().title, false);
  ASSERT_NE(window, nullptr) << "exit code " << WaitForExit({}).value_or(0) << " (77: planted)";
  EXPECT_EQ(Close(), std::optional<DWORD>(0));
}

INSTANTIATE_TEST_SUITE_P(Programs, DllSearch, ::testing::ValuesIn(kPrograms),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace e2e_windows
